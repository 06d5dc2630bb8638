#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/KeyContainers/CertUtil_unix.h"
#include "Multiplexer/KeyContainers/ContainerFormat.h"
#include "Multiplexer/KeyContainers/DefaultChoice.h"
#include "Multiplexer/KeyContainers/KeyPairMatch.h"
#include "Multiplexer/KeyContainers/Rules.h"
#include "Multiplexer/KeyContainers/Run.h"
#include "Multiplexer/KeyContainers/TemplateFacts.h"

namespace torvik {
namespace containers {
namespace {

/// Fits one new certificate into the containers.
class Update : Run {
public:
    Update(const Run& run, CK_SESSION_HANDLE hSession, std::span<const CK_ATTRIBUTE> object)
        : Run(run), m_hSession(hSession), m_object(object), m_value(lastValue(object, CKA_VALUE)),
          m_id(lastValue(object, CKA_ID))
    {
    }

    void run()
    {
        requireCertificateWithKeyPair();
        log.note("Check if input certificate is SC Logon type");
        log.note("Generate Current Key Container Name (Label)");
        m_label = containerLabel(m_value);
        if (fitIn()) {
            return;
        }

        log.note(
            "no valid Default Certificate (missing or not consistent): calling KC_ReinitializeRules");
        if (KC_ReinitializeRules(m_hSession, {.updateDefault = true, .tokenMode = tokenMode}) !=
            CKR_OK) {
            log.note(
                "Reinitialize Rules failed -> New Certificate is set as default and process is terminated");
            const CK_RV rv = setAsDefault();
            log.result(rv, kLeaving);
            require(rv, nullptr);
            return;
        }
        log.note("Reinitialize Rules succeded -> Restart operation to step 4 !");
        if (!fitIn()) {
            becomeDefault();
        }
    }

private:
    void requireCertificateWithKeyPair() const;
    bool fitIn();
    Bytes readDefaultContainer() const;
    std::optional<Bytes> readDefaultCertificate() const;
    void keepOwnContainer();
    void updateContainer(CK_OBJECT_HANDLE container, const Bytes& value) const;
    bool adoptContainerWith(Bytes value);
    void createContainer(const Bytes& value) const;
    void becomeDefault() const;

    CK_RV setAsDefault() const
    {
        return KC_SetAsDefault(m_hSession, m_label.data(), m_label.size(), tokenMode);
    }

    std::optional<CK_OBJECT_HANDLE> findByLabel(ByteView label) const
    {
        return token.findOne(
            inScope({dataObject(), notPrivate(), bytes(CKA_LABEL, label), application()}));
    }

    std::optional<CK_OBJECT_HANDLE> findByValue(ByteView value) const
    {
        return token.findOne(
            inScope({dataObject(), notPrivate(), application(), bytes(CKA_VALUE, value)}),
            {.fetch = nullptr});
    }

    CK_SESSION_HANDLE m_hSession;
    std::span<const CK_ATTRIBUTE> m_object;
    ByteView m_value;
    ByteView m_id;
    /// Of the new certificate's container.
    Bytes m_label;
    /// The container was there under another label. It is somebody else's work and stays as it is.
    bool m_foundByValue = false;
};

void Update::requireCertificateWithKeyPair() const
{
    log.note("Search input object class");
    if (!describesCertificate(m_object)) {
        throw Failure{CKR_FUNCTION_FAILED, "Leaving function: object is not a CKO_CERTIFICATE"};
    }
    if (m_value.empty() || m_id.empty() || m_id.size() > kMaxIdLength ||
        IsCertificateAssociatedToKey(&token.library(), token.realSlot(), m_id.data(), m_id.size(),
                                     m_value.data(), m_value.size()) == CK_FALSE) {
        throw Failure{CKR_FUNCTION_FAILED};
    }
}

/// Gives the certificate its container and weighs it against the default. False when the token has
/// no valid default to weigh it against.
bool Update::fitIn()
{
    const std::optional<Bytes> present = readDefaultCertificate();
    keepOwnContainer();
    log.note("Certificate Update Rules");
    if (present && replacesDefault(m_value, *present, {.zr = g_bEnableZrDefaultCert}, log)) {
        becomeDefault();
    }
    return present.has_value();
}

/// The value of the container that the reference names; empty when there is none.
Bytes Update::readDefaultContainer() const
{
    log.note("Search  Default Key Container Information");
    const auto reference = findByLabel(bytesOf(kReferenceLabel));
    if (!reference) {
        return {};
    }
    log.note("Get Default Key Container Name (DKC Value -> KC Label)");
    const Bytes label = token.readOne(*reference, CKA_VALUE);
    if (label.empty()) {
        return {};
    }
    log.note("Get Default Key Container Value");
    const auto container = findByLabel(label);
    if (!container) {
        return {};
    }
    log.note("Build template to read value");
    return token.readOne(*container, CKA_VALUE);
}

/// The default certificate, provided that it is on the token and has its key pair there.
std::optional<Bytes> Update::readDefaultCertificate() const
{
    const Bytes container = readDefaultContainer();
    if (container.empty()) {
        return std::nullopt;
    }
    log.note("Search  Default Certificate Information");
    const std::optional<ByteView> id =
        container.front() == kIdTag ? idInContainer(container) : ByteView(container);
    if (!id) {
        return std::nullopt;
    }
    const auto certificate =
        token.findOne({number(CKA_CLASS, CKO_CERTIFICATE), onToken(), bytes(CKA_ID, *id)});
    if (!certificate) {
        return std::nullopt;
    }
    log.note("Default Certificate Found, getting its value");
    Bytes value = token.readOne(*certificate, CKA_VALUE);
    // A failure here ends the run: a default taken for invalid would be overwritten.
    if (!hasKeyPair(token, *id, value)) {
        return std::nullopt;
    }
    return value;
}

void Update::keepOwnContainer()
{
    log.note("Search  Current Key Container and create/update it if necessary");
    const auto container = findByLabel(m_label);
    const Bytes value = containerValue(m_id, MakeKeySpec(m_value.data(), m_value.size()));
    if (!container && !adoptContainerWith(value)) {
        createContainer(value);
        return;
    }
    log.note("Current Key Container exists");
    if (container && !m_foundByValue) {
        updateContainer(*container, value);
    }
}

void Update::updateContainer(CK_OBJECT_HANDLE container, const Bytes& value) const
{
    log.note("Update existing Current Key Container's value (keeping its Label unchanged)");
    log.card("Update Current Key Container object");
    if (const CK_RV rv = token.setValue(container, value); rv != CKR_OK) {
        log.card("Failed to update Current Key Container object. Leaving function");
        throw Failure{rv};
    }
}

/// Takes the label of a container that has this value, or the same with the other one of the key
/// specifications 1 and 2. False when there is none, or its label cannot be read.
bool Update::adoptContainerWith(Bytes value)
{
    log.note("Search Current Key Container object with CKA_VALUE = TLV(CKA_ID)|TLV(CertType)");
    auto container = findByValue(value);
    if (!container) {
        log.note(
            "Search again Current Key Container object with CKA_VALUE = TLV(CKA_ID)|TLV(CertType) with different CertType");
        value.back() = static_cast<CK_BYTE>((value.back() & 1) + 1);
        container = findByValue(value);
    }
    if (!container) {
        return false;
    }
    log.note(
        "Current Key Container object with CKA_VALUE = TLV(CKA_ID)|TLV(CertType) exists: getting its Label");
    try {
        m_label = token.readOne(*container, CKA_LABEL);
    } catch (...) {
        return false;
    }
    m_foundByValue = true;
    return true;
}

void Update::createContainer(const Bytes& value) const
{
    log.note(
        "Current Key Container does not exist: Create it with CKA_VALUE = TLV(CKA_ID)|TLV(CertType)");
    createTokenFirst({dataObject(), onToken(), notPrivate(), bytes(CKA_LABEL, m_label),
                      application(), bytes(CKA_VALUE, value)},
                     {{kBothLogs, "Create Current Key Container as Token Object"},
                      {kCard, "Failed to create Current Key Container as Token Object"},
                      {kTrace, "Create Current Key Container as Session Object"}});
}

void Update::becomeDefault() const
{
    log.note("Set new certificate as default one");
    require(setAsDefault());
}

} // namespace
} // namespace containers

CK_RV KC_UpdateRules(CK_SESSION_HANDLE hSession, std::span<const CK_ATTRIBUTE> workingTemplate)
{
    using namespace containers;
    const RulesLog log = RulesLog::whileTracing(__func__);
    log.note("Enterring function");
    const Preamble preamble = runPreamble(hSession);
    if (!preamble.token) {
        log.result(preamble.rv, kLeaving);
        return preamble.rv;
    }
    return runStages(log, [&] {
        Update({*preamble.token, log, isTokenMode()}, hSession, workingTemplate).run();
    });
}

} // namespace torvik
