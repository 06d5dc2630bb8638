/*
 * Brings the key container objects of a token into line with its certificates and key pairs, then
 * settles which container is the default. KC_ReinitializeRules gets a token from `runPreamble` and
 * lets `runStages` turn failures of the rebuild into a return code. The rebuild first collects the
 * certificates with a key pair and pairs them with containers by CKA_ID; the later stages destroy,
 * create and redirect objects from what was collected. The stages depend on this order, because
 * each one reads what the earlier ones left in the certificate records.
 */
#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/KeyContainers/CertUtil_unix.h"
#include "Multiplexer/KeyContainers/ContainerFormat.h"
#include "Multiplexer/KeyContainers/DefaultChoice.h"
#include "Multiplexer/KeyContainers/KeyPairMatch.h"
#include "Multiplexer/KeyContainers/Rules.h"
#include "Multiplexer/KeyContainers/Run.h"

#include <algorithm>

namespace torvik {
namespace containers {
namespace {

// One certificate on its way through the stages. While `hKC` is CK_INVALID_HANDLE it has no
// container yet, and `createMissingContainers` will make one.
struct KcCertificateRecord {
    /// Of its container, or the one that its container is to take over. It has no zero byte.
    Bytes label{};
    Bytes value;
    Bytes id;
    CK_OBJECT_HANDLE hKC = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE hCert;
    CK_BYTE keySpec = kKeySpecUnsupported;

    bool awaitsContainerFor(ByteView wanted) const
    {
        // A certificate that has its container takes no other, so the first container found for an
        // id wins.
        return hKC == CK_INVALID_HANDLE && std::ranges::equal(id, wanted);
    }
};

/// A container whose label and CKA_ID agree as far as both go is kept even without a certificate.
bool isNamedAfterId(ByteView label, ByteView id)
{
    // Only the shorter length is compared: a label 41 42 43 and an id 41 42 agree on two bytes and
    // count as a match. If either is empty, nothing is compared and the answer is true, which
    // keeps the container.
    const std::size_t common = std::min(label.size(), id.size());
    return std::ranges::equal(label.first(common), id.first(common));
}

// Serves both as a search pattern and as the start of a new object's template. It says nothing of
// CKA_TOKEN, so callers add that where it matters.
Description references()
{
    return {dataObject(), notPrivate(), application(), referenceLabel()};
}

class Rebuild : Run {
public:
    Rebuild(const Run& run, RebuildOptions options) : Run(run), m_options(options) {}

    /// Nothing is destroyed before all certificates, keys and containers have been read, so that
    /// nothing goes because a failure hid it.
    void run()
    {
        keepThoseWithKeyPair(listCertificates());
        matchContainers();
        if (m_options.destroyUnused) {
            destroyUnusedContainers();
        }
        // Labels of the 4.x kind are wanted only where no current object exists at all. They have
        // to be in the records before the next stage, which makes up a label for each certificate
        // that still has none.
        if (!m_certificates.empty() && !m_hasCurrentObjects) {
            takeOver4xLabels();
        }
        createMissingContainers();
        // By now every certificate in `m_certificates` has a container, found or just created,
        // which is what `chooseDefault` expects of its list.
        if (const KcCertificateRecord* chosen = defaultCertificate()) {
            pointReferenceAt(chosen->label);
        } else {
            destroyReferences();
        }
    }

private:
    std::vector<KcCertificateRecord> listCertificates() const;
    void keepThoseWithKeyPair(std::vector<KcCertificateRecord> certificates);
    void matchContainers();
    std::size_t matchContainer(CK_OBJECT_HANDLE container);
    void destroyUnusedContainers() const;
    void takeOver4xLabels();
    void createMissingContainers();
    void createContainer(KcCertificateRecord& certificate) const;
    const KcCertificateRecord* defaultCertificate() const;
    void pointReferenceAt(const Bytes& label) const;
    void createReference(const Bytes& label) const;
    void destroyReferences() const;

    RebuildOptions m_options;
    /// The certificates that are to have a container.
    std::vector<KcCertificateRecord> m_certificates;
    // Collected on every run, but destroyed only if `destroyUnused` is set.
    std::vector<CK_OBJECT_HANDLE> m_unused;
    /// Whether there is a container or a reference that is not of the 4.x kind.
    bool m_hasCurrentObjects = false;
};

std::vector<KcCertificateRecord> Rebuild::listCertificates() const
{
    log.note("search for all possible User Certificates");
    // A PKCS #11 session runs one object search at a time, so one left open on the working session
    // would make the next fail to start.
    token.endSearch();
    Search search(
        token,
        {number(CKA_CLASS, CKO_CERTIFICATE), onToken(), number(CKA_CERTIFICATE_TYPE, CKC_X_509)},
        {.start = "Leaving function because FindObjectsInit failed",
         .fetch = "Leaving function because FindObjects failed"});
    std::vector<KcCertificateRecord> certificates;
    while (const auto object = search.next()) {
        log.result(CKR_OK, "Certificate Found '0x%.8lX'", *object);
        auto [value, id] = token.read(*object, CKA_VALUE, CKA_ID);
        certificates.push_back({.value = std::move(value), .id = std::move(id), .hCert = *object});
    }
    log.result(CKR_OK, "%d Certificates Found", certificates.size());
    search.finish();
    return certificates;
}

void Rebuild::keepThoseWithKeyPair(std::vector<KcCertificateRecord> certificates)
{
    log.note("Update the CKO_DATA_OBJECT-Certificate array with cert that have a Key Pair");
    for (KcCertificateRecord& certificate : certificates) {
        // The length test comes first and spares an over-long id the session that `hasKeyPair`
        // opens. A Failure from that call is not caught here: it ends the rebuild while the token
        // is still unchanged.
        if (certificate.id.size() > kMaxIdLength ||
            !hasKeyPair(token, certificate.id, certificate.value)) {
            continue;
        }
        certificate.keySpec = MakeKeySpec(certificate.value.data(), certificate.value.size());
        // A certificate whose key has no supported key spec is dropped like one without a key, so
        // it gets no container and cannot become the default.
        if (certificate.keySpec != kKeySpecUnsupported) {
            m_certificates.push_back(std::move(certificate));
        }
    }
    log.result(CKR_OK, "%d Certificates with key (pair)", m_certificates.size());
}

void Rebuild::matchContainers()
{
    log.note("Search for all possible Key Containers Data Objects");
    Search search(token, inScope({dataObject(), notPrivate(), application()}));
    std::size_t matches = 0;
    while (const auto object = search.next()) {
        // Set for every object found, the reference and unreadable containers included. A lone
        // reference is therefore enough to keep the 4.x labels out.
        m_hasCurrentObjects = true;
        // Counts certificates rather than containers: one container whose id two certificates
        // share adds 2.
        matches += matchContainer(*object);
    }
    log.result(CKR_OK, "%d Key Container with matching certificate", matches);
    search.finish();
}

/// Gives the container to the certificates that it names, and answers how many took it.
std::size_t Rebuild::matchContainer(CK_OBJECT_HANDLE container)
{
    const auto [label, value] = token.read(container, CKA_LABEL, CKA_VALUE);
    // `id` is a view into `value`, which has to outlive it.
    const std::optional<ByteView> id = idInContainer(value);
    // Neither the reference nor an object without a readable id is ever marked as unused, so
    // `destroyUnusedContainers` leaves both alone.
    if (!id || std::ranges::equal(label, bytesOf(kReferenceLabel))) {
        return 0;
    }
    std::size_t matches = 0;
    // The loop does not stop at the first hit, because certificates with the same id share the
    // container.
    for (KcCertificateRecord& certificate : m_certificates) {
        if (certificate.awaitsContainerFor(*id)) {
            certificate.hKC = container;
            certificate.label = upTo('\0', label);
            log.result(CKR_OK, "KC match certificate:hKC:0x%8lX hCert:0x%8lX", container,
                       certificate.hCert);
            ++matches;
        }
    }
    // A second container for an id that is already served also arrives here with no match, since
    // its certificate waits no longer. It is marked unless its label agrees with the id.
    if (matches == 0 && !isNamedAfterId(label, *id)) {
        log.result(CKR_OK, "Key Container marked as possible deletion [%lu]: '0x%.8lX'",
                   m_unused.size(), container);
        m_unused.push_back(container);
    }
    return matches;
}

void Rebuild::destroyUnusedContainers() const
{
    log.note("Destroy not used Key Container Data objecs");
    CK_RV rv = CKR_OK;
    for (const CK_OBJECT_HANDLE container : m_unused) {
        constexpr const char* kText = "Deletting not used KC: hKC:0x%8lX";
        log.result(rv, kText, container);
        log.card(kText, container);
        // A refusal does not stop the loop: its code goes to the card log and into the trace
        // record of the next container.
        rv = token.destroy(container);
        log.card("C_DestroyObject returned 0x%.8lX", rv);
    }
}

// Takes over labels only. `hKC` stays invalid, so `createMissingContainers` writes a container of
// the current kind under the old label, and the 4.x object remains as it is.
void Rebuild::takeOver4xLabels()
{
    log.note("No 5.x Key Containers Data Objects found, search 4.x ones if any");
    Search search(token, {dataObject(), notPrivate(), application(kApplication4x)});
    while (const auto object = search.next()) {
        const auto [label, value] = token.read(*object, CKA_LABEL, CKA_VALUE);
        const std::optional<ByteView> id = idIn4xContainer(value);
        for (KcCertificateRecord& certificate : m_certificates) {
            if (id && certificate.awaitsContainerFor(*id)) {
                // As the certificate still counts as waiting, a later 4.x object with the same id
                // replaces the label. Here the last one wins, unlike in `matchContainer`.
                certificate.label = upTo('\0', label);
            }
        }
    }
    search.finish();
}

void Rebuild::createMissingContainers()
{
    log.note("Create missing Key Containers (Loop)");
    for (KcCertificateRecord& certificate : m_certificates) {
        if (certificate.hKC == CK_INVALID_HANDLE) {
            createContainer(certificate);
        }
    }
}

void Rebuild::createContainer(KcCertificateRecord& certificate) const
{
    // A reference into the record, so that a label made here is still there when
    // `pointReferenceAt` needs it.
    Bytes& label = certificate.label;
    if (label.empty()) {
        label = containerLabel(certificate.value);
    } else {
        log.result(CKR_OK, "%.127s",
                   recordText("Creating missing KC: with label from 4.x : '%s' (hCert:0x%8lX)",
                              std::string(label.begin(), label.end()).c_str(), certificate.hCert));
    }
    // The template must hold `onToken()`, because `createTokenFirst` turns that very attribute off
    // when it falls back to a session object.
    certificate.hKC = createTokenFirst(
        {dataObject(), onToken(), notPrivate(), application(), bytes(CKA_LABEL, label),
         bytes(CKA_VALUE, containerValue(certificate.id, certificate.keySpec))},
        {{kTrace, "Key container not found for a user's certificate: creating it as Token object"},
         {kCard, "Creation of Key container as Token object failed"},
         {kTrace,
          "Key container not found for a user's certificate: creating it as Session object"}});
}

const KcCertificateRecord* Rebuild::defaultCertificate() const
{
    // Views in the order of `m_certificates`, so the index that comes back fits both lists. The
    // pointer returned stays good only while `m_certificates` is not changed.
    std::vector<ByteView> values(m_certificates.size());
    std::ranges::transform(m_certificates, values.begin(), &KcCertificateRecord::value);
    const auto choice = chooseDefault(values, {g_bEnableZrDefaultCert, g_szZrIssuerCN}, log);
    return choice ? &m_certificates[*choice] : nullptr;
}

void Rebuild::pointReferenceAt(const Bytes& label) const
{
    log.note("Set Default Key Container (Certificate)");
    log.note("Search Default Key Container Reference object");
    const auto found = token.find(inScope(references()), kMaxReferences, {.fetch = nullptr});
    if (found.empty()) {
        // A missing reference is created even if `updateDefault` is not set; that option concerns
        // only one that exists.
        createReference(label);
        return;
    }

    log.result(CKR_OK, "%lu Default Key Container found ", found.size());
    if (m_options.updateDefault) {
        log.note("Updating Default Key Container Reference");
        if (const CK_RV rv = token.setValue(found.front(), label); rv != CKR_OK) {
            log.note(
                "Failed Updating Default Key Container Reference (C_SetAttributeValue). Leaving function");
            // Leaves before the loop below, so that no other reference is lost when the first
            // could not be updated.
            throw Failure{rv};
        }
    } else {
        log.result(CKR_OK, "%lu Default Key Container update not requested by caller",
                   found.size());
    }
    // Just one reference may remain, whether or not it was updated. With three found, the first
    // stays and the other two go; a refusal to destroy one is ignored.
    for (const CK_OBJECT_HANDLE other : std::span(found).subspan(1)) {
        log.note("Deletting other Default Key Container Reference: '0x%.8lX'", other);
        token.destroy(other);
    }
}

void Rebuild::createReference(const Bytes& label) const
{
    Description reference = references();
    reference.insert(reference.end(), {bytes(CKA_VALUE, label), onToken()});
    createTokenFirst(
        std::move(reference),
        {{kTrace, "Default Key Container Reference data does not exist: Create it (Token object)"},
         {kCard, "Default Key Container Reference creation failed as Token object"},
         {kTrace,
          "Default Key Container Reference data does not exist: Create it (Session object)"}});
}

void Rebuild::destroyReferences() const
{
    log.note("Destroy every Default Key Container Reference data since no Key Container exists");
    // Searches without `inScope`, so references that are session objects are found in token mode
    // too.
    const auto found = token.find(references(), kMaxReferences);
    if (!found.empty()) {
        log.note("Destroy every Default Key Container Reference since no Key Container exist");
    }
    for (const CK_OBJECT_HANDLE reference : found) {
        log.note("Deletting Default Key Container Reference: '0x%.8lX'", reference);
        token.destroy(reference);
    }
}

void recordPreamble(const Preamble& preamble, const RulesLog& log)
{
    // Staleness is recorded apart from `rv`, since a run can succeed after replacing a stale
    // session. If opening the new one fails as well, both codes are recorded.
    if (preamble.staleness != CKR_OK) {
        log.result(preamble.staleness, kLeaving);
    }
    if (preamble.rv != CKR_OK) {
        log.result(preamble.rv, kLeaving);
    }
    switch (preamble.stop) {
    case Preamble::Stop::NoSlot:
        log.card("Leaving function because real slot unavailable");
        break;
    case Preamble::Stop::NoExport:
    case Preamble::Stop::NoFunctionList:
        log.card("Leaving function because C_GetFunctionList failed");
        break;
    case Preamble::Stop::NoSlotRecord:
        log.card("Leaving function because no working session found");
        break;
    case Preamble::Stop::NotOpened:
        log.card("Leaving function because open session failed");
        break;
    case Preamble::Stop::NoHandle:
    // These have no text of their own; for NoHandle the code recorded above has to do.
    case Preamble::Stop::None:
        break;
    }
}

} // namespace
} // namespace containers

CK_RV KC_ReinitializeRules(CK_SESSION_HANDLE hSession, RebuildOptions options)
{
    using namespace containers;
    const RulesLog log = RulesLog::whileTracing(__func__);
    log.write(kBothLogs, "Enterring function");
    const Preamble preamble = runPreamble(hSession);
    recordPreamble(preamble, log);
    // Without a token there is nothing to rebuild, and `rv` says why.
    if (!preamble.token) {
        return preamble.rv;
    }
    return runStages(log, [&] {
        Rebuild({*preamble.token, log, options.tokenMode}, options).run();
    });
}

} // namespace torvik
