/*
 * Tells whether a token holds a key object that carries the public key of a given certificate. The
 * certificate is reduced to a key type and value, a session is opened just for the test, and the
 * key objects seen there are compared with that value, those under the given id first. Both entry
 * points share `match` and differ in what becomes of a Failure: one lets it out, the other answers
 * CK_FALSE.
 */
#include "Multiplexer/KeyContainers/KeyPairMatch.h"

#include "CertificateUtil/CertificateUtil.h"
#include "CertificateUtil/HighLevelCryptoServices/X509Certificate.h"
#include "Multiplexer/Core/LibraryTable.h"

#include <algorithm>
#include <new>

namespace torvik::containers {
namespace {

/// A certificate's public key, and the attributes in which key objects carry it.
struct PublicKey {
    CK_KEY_TYPE type;
    CK_ATTRIBUTE_TYPE inPrivateKey;
    CK_ATTRIBUTE_TYPE inPublicKey;
    /// Empty for a key of another type, and for bytes that are no certificate.
    Bytes value;
};

// Asks twice: the call without a buffer yields the size, and the second fills a buffer of that
// size. An answer of 0 means failure and becomes an empty value.
Bytes modulusOf(ByteView der)
{
    CK_ULONG size = 0;
    CK_ULONG unused = 0;
    if (ParseCertificateKey(der.data(), der.size(), nullptr, &size, nullptr, &unused) == 0) {
        return {};
    }
    Bytes modulus(size);
    if (ParseCertificateKey(der.data(), der.size(), modulus.data(), &size, nullptr, &unused) == 0) {
        return {};
    }
    return modulus;
}

Bytes pointOf(ByteView der)
{
    constexpr CK_BYTE kUncompressed = 0x04;
    CK_ULONG xSize = 0;
    CK_ULONG ySize = 0;
    const auto parse = [&](CK_BYTE* x, CK_BYTE* y) {
        CK_ULONG unused = 0;
        return ParseCertificateECKey(der.data(), der.size(), nullptr, &unused, x, &xSize, y,
                                     &ySize) != 0;
    };
    if (!parse(nullptr, nullptr)) {
        return {};
    }
    // The layout is 0x04, x, y, so two 32-byte coordinates give 1 + 32 + 32 = 65 bytes. The fill
    // value counts only for the first byte, since the second parse writes the coordinates over the
    // rest.
    Bytes point(1 + xSize + ySize, kUncompressed);
    return parse(point.data() + 1, point.data() + 1 + xSize) ? point : Bytes();
}

PublicKey publicKeyOf(ByteView der)
{
    if (GetCertPublicKeyType(der.data(), der.size()) == X509Certificate::kEcKey) {
        return {CKK_EC, CKA_NRV_EC_POINT, CKA_EC_POINT, pointOf(der)};
    }
    // Whatever is not an EC key is tried as RSA. Without a modulus the value stays empty, and
    // `match` then answers false.
    return {CKK_RSA, CKA_MODULUS, CKA_MODULUS, modulusOf(der)};
}

/// A session that is opened for one test.
class OwnSession {
public:
    OwnSession(const CK_FUNCTION_LIST& library, CK_SLOT_ID realSlot)
        : m_token(library, realSlot, open(library, realSlot))
    {
    }
    OwnSession(const OwnSession&) = delete;
    OwnSession& operator=(const OwnSession&) = delete;

    ~OwnSession()
    {
        m_token.endSearch();
        // A card has few sessions to give, and nobody else could close this one.
        if (const CK_RV rv = close(); rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID) {
            close();
        }
    }

    const Token& token() const { return m_token; }

private:
    static CK_SESSION_HANDLE open(const CK_FUNCTION_LIST& library, CK_SLOT_ID realSlot)
    {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        require(guarded(library.C_OpenSession, realSlot, kReadWriteSession, nullptr, nullptr,
                        &session));
        // CKR_OK without a usable handle counts as a failure too. As this happens while `m_token`
        // is being initialised, the destructor does not run and closes nothing.
        require(session != CK_INVALID_HANDLE ? CKR_OK : CKR_SESSION_HANDLE_INVALID);
        return session;
    }

    CK_RV close() const { return guarded(m_token.library().C_CloseSession, m_token.session()); }

    Token m_token;
};

bool isUserLoggedIn(const Token& token)
{
    CK_SESSION_INFO info{};
    require(token.getSessionInfo(info));
    // Under PKCS #11 the login state is shared by all of an application's sessions with a token,
    // so a new session shows it as well. The security officer's state counts as not logged in.
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

/// The private or the public keys of a token, as candidates for one public key.
struct Candidates {
    const Token& token;
    const PublicKey& key;
    CK_OBJECT_CLASS keyClass;

    bool matchUnder(ByteView id) const
    {
        Description wanted = all();
        wanted.push_back(bytes(CKA_ID, id));
        // The id only narrows the search: the key found under it must still carry the
        // certificate's value.
        const auto candidate = token.findOne(std::move(wanted));
        return candidate && matches(*candidate);
    }

    bool matchAnywhere() const
    {
        Search search(token, all());
        auto candidate = search.next();
        while (candidate && !matches(*candidate)) {
            candidate = search.next();
        }
        search.finish();
        return candidate.has_value();
    }

    Description all() const
    {
        return {number(CKA_CLASS, keyClass), number(CKA_KEY_TYPE, key.type)};
    }

    bool matches(CK_OBJECT_HANDLE candidate) const
    {
        const bool isPrivate = keyClass == CKO_PRIVATE_KEY;
        try {
            return token.readOne(candidate, isPrivate ? key.inPrivateKey : key.inPublicKey) ==
                   key.value;
        } catch (const Failure& failure) {
            // A key that lacks or hides the attribute says nothing about the keys after it.
            if (failure.rv != CKR_ATTRIBUTE_TYPE_INVALID && failure.rv != CKR_ATTRIBUTE_SENSITIVE) {
                throw;
            }
            return false;
        }
    }
};

bool findKey(const Token& token, ByteView id, const PublicKey& key)
{
    const Candidates privateKeys{token, key, CKO_PRIVATE_KEY};
    const Candidates publicKeys{token, key, CKO_PUBLIC_KEY};
    // Until the user logs in the private keys may be out of sight, and a public key stands in.
    const bool publicCounts = !isUserLoggedIn(token);
    token.endSearch();
    // Goes from cheap to costly and stops at the first match: the id is tried before a scan of all
    // keys of the type. Once the user is logged in, a public key without its private key is not
    // enough.
    return privateKeys.matchUnder(id) || (publicCounts && publicKeys.matchUnder(id)) ||
           privateKeys.matchAnywhere() || (publicCounts && publicKeys.matchAnywhere());
}

bool match(const CK_FUNCTION_LIST& library, CK_SLOT_ID realSlot, ByteView id, ByteView certificate)
{
    try {
        const OwnSession session(library, realSlot);
        const PublicKey key = publicKeyOf(certificate);
        // An empty value must stop here, or a key object whose attribute is empty would compare as
        // equal.
        return !key.value.empty() && findKey(session.token(), id, key);
    } catch (const std::bad_alloc&) {
        // A bare number is no Failure, so IsCertificateAssociatedToKey does not turn it into
        // CK_FALSE.
        throw CK_RV{CKR_HOST_MEMORY};
    }
}

} // namespace

bool hasKeyPair(const Token& token, ByteView id, ByteView certificate)
{
    // Only the library and the slot are taken from `token`, so a search under way on its session
    // is not disturbed.
    return match(token.library(), token.realSlot(), id, certificate);
}

CK_BBOOL IsCertificateAssociatedToKey(const CK_FUNCTION_LIST* functionList, CK_SLOT_ID realSlot,
                                      const CK_BYTE* id, CK_ULONG idLen, const CK_BYTE* certificate,
                                      CK_ULONG certificateLen)
{
    try {
        return match(*functionList, realSlot, {id, idLen}, {certificate, certificateLen})
                   ? CK_TRUE
                   : CK_FALSE;
    } catch (const Failure&) {
        return CK_FALSE;
    }
}

} // namespace torvik::containers
