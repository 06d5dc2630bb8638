/*
 * Builds certificates and keys with the token objects that belong to them, and gives the tests
 * shared steps to place and inspect them. An Identity makes its certificate once; the expected
 * container label comes from that certificate and the value from the id. Objects go either
 * straight onto the scripted token or through calls of the module, and results are read back from
 * the token or from a log. The steps through the module need the session that begin() opens.
 */
#include "ContainerTest.h"

#include <openssl/sha.h>

namespace torvik::test {
namespace {

std::string textOf(const Attributes& object, CK_ATTRIBUTE_TYPE type)
{
    const Bytes value = valueOf(object, type).value_or(bytesOf("(none)"));
    return {value.begin(), value.end()};
}

} // namespace

// Members are initialised in the order of the class, so keyType and key are ready when publicValue
// picks from them. The key of a given recipe is replaced, so that certificate and key match.
Identity::Identity(std::string_view name, KeyKind kind, CertificateRecipe recipe)
    : id(bytesOf(name)), keyType(kind == KeyKind::Rsa ? CKK_RSA : CKK_EC), key(kind),
      publicValue(keyType == CKK_RSA ? key.rsa().modulus : key.ec().point)
{
    recipe.key = key;
    der = makeCertificate(recipe);
}

Attributes Identity::certificate() const
{
    return {{CKA_CLASS, CKO_CERTIFICATE},
            kOnToken,
            {CKA_CERTIFICATE_TYPE, CKC_X_509},
            {CKA_VALUE, der},
            {CKA_ID, id}};
}

// The point of an EC key stands under CKA_NRV_EC_POINT here and under CKA_EC_POINT in the public
// key.
Attributes Identity::privateKey() const
{
    return {{CKA_CLASS, CKO_PRIVATE_KEY},
            {CKA_KEY_TYPE, keyType},
            {CKA_ID, id},
            {keyType == CKK_RSA ? CKA_MODULUS : CKA_NRV_EC_POINT, publicValue}};
}

Attributes Identity::publicKey() const
{
    return {{CKA_CLASS, CKO_PUBLIC_KEY},
            {CKA_KEY_TYPE, keyType},
            {CKA_ID, id},
            {keyType == CKK_RSA ? CKA_MODULUS : CKA_EC_POINT, publicValue}};
}

// Takes the first 16 of the 20 digest bytes and sets hyphens before bytes 4, 6, 8 and 10, which
// gives 36 characters in groups of 8-4-4-4-12.
std::string Identity::label() const
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), digest);
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += i == 4 || i == 6 || i == 8 || i == 10 ? "-" : "";
        text += {"0123456789abcdef"[digest[i] >> 4], "0123456789abcdef"[digest[i] & 15]};
    }
    return text;
}

Bytes Identity::value(CK_BYTE keySpec) const
{
    // Filling with ones supplies the first byte and the last but one. The id "alice" gives 1, 5,
    // its five bytes, 2, 1 and keySpec. The length has one byte, so ids must stay below 256 bytes.
    Bytes bytes(id.size() + 5, 1);
    bytes[1] = static_cast<CK_BYTE>(id.size());
    *std::ranges::copy(id, bytes.begin() + 2).out = 2;
    bytes.back() = keySpec;
    return bytes;
}

Identity endingIn(int year, std::string_view name, const char* extendedKeyUsage)
{
    return {
        name,
        KeyKind::Rsa,
        {.notAfter = std::to_string(year) + "1231235959Z", .extendedKeyUsage = extendedKeyUsage}};
}

void ContainerTest::begin()
{
    trace.enable();
    cardLog.enable();
    start();
    session = openSession();
    forget();
}

void ContainerTest::put(const Identity& identity)
{
    token.addObject(identity.certificate());
    token.addObject(identity.privateKey());
}

CK_OBJECT_HANDLE ContainerTest::putContainer(std::string_view label, const Bytes& value,
                                             std::string_view application)
{
    return token.addObject(
        {kData, {CKA_APPLICATION, application}, {CKA_LABEL, label}, {CKA_VALUE, value}});
}

CK_OBJECT_HANDLE ContainerTest::putReference(std::string_view label)
{
    return putContainer(kReference, bytesOf(label));
}

void ContainerTest::wipe()
{
    token.clearScript();
    token.edit([](TokenState& state) { state.objects.clear(); });
    forget();
}

void ContainerTest::import(const Identity& identity)
{
    // The key has to be there first, because the rules run when the certificate is created.
    token.addObject(identity.privateKey());
    createObject(session, identity.certificate());
}

CK_RV ContainerTest::rebuild(CK_BYTE updateDefault)
{
    return p11().C_NRV_SetSpecificParam(session, NRV_PARAM_REBUILD_CONTAINERS, 1, &updateDefault);
}

CK_RV ContainerTest::setDefault(std::string value)
{
    return p11().C_NRV_SetSpecificParam(session, NRV_PARAM_DEFAULT_CONTAINER, value.size(),
                                        value.data());
}

void ContainerTest::destroySomeCertificate()
{
    const CK_OBJECT_HANDLE certificate = createObject(session, {{CKA_CLASS, CKO_CERTIFICATE}});
    requireOk(p11()->C_DestroyObject(session, certificate), "C_DestroyObject");
}

Texts ContainerTest::containerLabels() const
{
    Texts labels;
    for (const Attributes& object : token.objects({kData, kCsp})) {
        labels.push_back(textOf(object, CKA_LABEL));
    }
    // References are CSP data objects too and would be mixed with the containers.
    std::erase(labels, kReference);
    return labels;
}

Texts ContainerTest::defaults() const
{
    Texts values;
    for (const Attributes& object : token.objects({kReferenceLabel})) {
        values.push_back(textOf(object, CKA_VALUE));
    }
    return values;
}

std::vector<Attributes> ContainerTest::templatesOf(const std::string& call) const
{
    std::vector<Attributes> templates;
    for (const Call& received : token.calls(call)) {
        templates.push_back(received.templates.at(0));
    }
    return templates;
}

Texts ContainerTest::textsOf(const Log& log, const std::string& procedure)
{
    Texts texts;
    for (const LogRecord& record : log.records(procedure)) {
        EXPECT_EQ(record.libid, -1) << record;
        // The longest result, three characters and 16 digits, fits the 24 bytes; 0xB3 gives " =
        // B3".
        char code[24] = "";
        if (record.rv) {
            std::snprintf(code, sizeof code, " = %lX", *record.rv);
        }
        texts.push_back(record.text + code);
    }
    return texts;
}

} // namespace torvik::test
