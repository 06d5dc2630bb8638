#pragma once

#include "support/CertificateBuilder.h"
#include "support/ModuleTest.h"

namespace torvik::test {

inline Attributes operator+(Attributes first, const Attributes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

/// A certificate, its key, and the objects that stand for them on a token.
struct Identity {
    Identity(std::string_view name, KeyKind kind = KeyKind::Rsa, CertificateRecipe recipe = {});

    Attributes certificate() const;
    Attributes privateKey() const;
    Attributes publicKey() const;

    /// The label and the value that its container must have.
    std::string label() const;
    Bytes value(CK_BYTE keySpec = 1) const;

    Bytes id;
    CK_KEY_TYPE keyType;
    TestKey key;
    Bytes der;
    Bytes publicValue; ///< The modulus or the point.
};

/// An RSA identity whose certificate ends with that year.
Identity endingIn(int year, std::string_view name, const char* extendedKeyUsage = "");

constexpr const char* kLogon = "msSmartcardLogin";
constexpr std::string_view kReference = "Default Key Container";

// The attributes of the rules' objects, for writing templates in their exact order.
inline const Attribute kData{CKA_CLASS, CKO_DATA};
inline const Attribute kOnToken{CKA_TOKEN, true};
inline const Attribute kInSession{CKA_TOKEN, false};
inline const Attribute kPublic{CKA_PRIVATE, false};
inline const Attribute kCsp{CKA_APPLICATION, "CSP"};
inline const Attribute kReferenceLabel{CKA_LABEL, kReference};

using Texts = std::vector<std::string>;

/// The module with one scripted token, on which the user is not logged in.
class ContainerTest : public ModuleTest {
protected:
    /// Starts the module with both logs on, and opens `session`.
    void begin();

    // These put objects on the token behind the module's back.
    void put(const Identity& identity); ///< Its certificate and its private key.
    CK_OBJECT_HANDLE putContainer(std::string_view label, const Bytes& value,
                                  std::string_view application = "CSP");
    CK_OBJECT_HANDLE putReference(std::string_view label);
    void wipe();

    /// Puts the private key on the token and creates the certificate through the module.
    void import(const Identity& identity);
    CK_RV rebuild(CK_BYTE updateDefault = CK_TRUE);
    CK_RV setDefault(std::string value);
    /// Creates and destroys a certificate, after which the rebuild destroys unused containers.
    void destroySomeCertificate();

    Texts containerLabels() const;
    Texts defaults() const; ///< The value of each reference.

    /// The templates that the token has received in calls of that name.
    std::vector<Attributes> templatesOf(const std::string& call) const;

    /// The texts of a procedure's records, each with " = " and its return code if it has one.
    static Texts textsOf(const Log& log, const std::string& procedure);

    ScriptedToken& token = addToken();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

} // namespace torvik::test
