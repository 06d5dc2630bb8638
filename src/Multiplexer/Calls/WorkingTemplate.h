#pragma once

#include "Platform/CryptoTools/SecretBytes.h"

#include <torvik/cryptoki.h>

#include <span>

namespace torvik {

/// The private copy of an application's template from which C_CreateObject makes the object. It
/// lacks CKA_MODULUS_BITS unless the settings keep that, and a certificate's has a label and a
/// CKA_ID where they can be made. The values, which may be private keys, are wiped with it.
class WorkingTemplate {
public:
    /// Throws when a value cannot be copied.
    explicit WorkingTemplate(std::span<const CK_ATTRIBUTE> given);
    WorkingTemplate(const WorkingTemplate&) = delete;
    WorkingTemplate& operator=(const WorkingTemplate&) = delete;

    /// Its data pointer is never null.
    std::span<CK_ATTRIBUTE> attributes() { return m_attributes; }

private:
    bool has(CK_ATTRIBUTE_TYPE type) const;
    void copy(const CK_ATTRIBUTE& attribute);
    void append(CK_ATTRIBUTE_TYPE type, SecretBytes value);
    void completeCertificate(std::span<const CK_BYTE> der);

    std::vector<CK_ATTRIBUTE> m_attributes;
    std::vector<SecretBytes> m_values;
};

} // namespace torvik
