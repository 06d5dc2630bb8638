// The search for a certificate's issuers.

#include "CertificateUtil/HighLevelCryptoServices/X509Certificate.h"

#include "Platform/CryptoTools/ErrorQueueGuard.h"

#include <algorithm>

using torvik::ErrorQueueGuard;

namespace {

// X509_NAME_cmp compares canonical forms, so differences in letter case or repeated spaces do not
// keep names apart. A null on either side is no match.
bool namesAsIssuer(const X509* certificate, const X509* candidate)
{
    const ErrorQueueGuard guard;
    return certificate && candidate &&
           X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(candidate)) == 0;
}

// X509_verify answers 0 for a wrong signature and a negative number for an error, so only a
// positive result counts. The key is borrowed from the signer and not freed.
bool bearsSignatureOf(X509* certificate, const X509* signer)
{
    const ErrorQueueGuard guard;
    EVP_PKEY* key = signer ? X509_get0_pubkey(signer) : nullptr;
    return certificate && key && X509_verify(certificate, key) > 0;
}

// Several certificates may carry the same name with different keys, so the signature decides. The
// cheaper name test comes first and spares most verifications.
bool isIssuedBy(X509* certificate, const X509* candidate)
{
    return namesAsIssuer(certificate, candidate) && bearsSignatureOf(certificate, candidate);
}

} // namespace

bool X509Certificate::IsSelfSigned() const
{
    return isIssuedBy(x509.get(), x509.get());
}

bool X509Certificate::IsSignedBy(X509Certificate* other) const
{
    return other && bearsSignatureOf(x509.get(), other->GetX509());
}

X509Certificate* X509Certificate::GetIssuerCertificate(std::list<X509Certificate*>& pool) const
{
    // A self-signed certificate would find itself in the pool; answering null is also what ends
    // the loop in GetCertificateChain.
    if (!x509 || IsSelfSigned()) {
        return nullptr;
    }
    if (!X509_get_issuer_name(x509.get())) {
        throw "Unable to get this certificate issuer DN !";
    }
    for (X509Certificate* candidate : pool) {
        if (candidate && isIssuedBy(x509.get(), candidate->GetX509())) {
            return candidate;
        }
    }
    return nullptr;
}

// Grows the chain at the front. With a pool of root and intermediate it goes from {this} to
// {intermediate, this} to {root, intermediate, this}. The pointers stay the pool's, so the chain
// is good only while those objects live.
unsigned long X509Certificate::GetCertificateChain(std::list<X509Certificate*>& chain,
                                                   bool& complete,
                                                   std::list<X509Certificate*>& pool)
{
    complete = false;
    chain = {this};
    while (X509Certificate* issuer = chain.front()->GetIssuerCertificate(pool)) {
        // Authorities that certify each other would be followed for ever.
        if (std::find(chain.begin(), chain.end(), issuer) != chain.end()) {
            // The front has an issuer here, so it is not self-signed and the chain ends up
            // incomplete.
            break;
        }
        chain.push_front(issuer);
    }
    complete = chain.front()->IsSelfSigned();
    return 0;
}

// Checks this certificate's dates, then the chain, then the dates of its members, and stops at the
// first failure, so one call adds at most one bit. Bits are only added, so the caller has to clear
// `status` beforehand.
bool X509Certificate::IsValid(std::list<X509Certificate*>& pool, unsigned long& status)
{
    if (!IsValid()) {
        status |= kOutOfDate;
        return false;
    }
    std::list<X509Certificate*> chain;
    bool complete = false;
    GetCertificateChain(chain, complete, pool);
    if (!complete) {
        status |= kChainIncomplete;
        return false;
    }
    for (const X509Certificate* member : chain) {
        if (!member->IsValid()) {
            status |= kIssuerOutOfDate;
            return false;
        }
    }
    return true;
}
