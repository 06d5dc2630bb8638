#pragma once

#include "Platform/Export.h"

#include <openssl/x509.h>

#include <string>

/// A view of one extension, good for as long as its certificate lives. The text getters answer 0,
/// and leave their argument alone while there is no extension.
class TORVIK_EXPORT X509Extension {
public:
    X509Extension();
    X509Extension(const X509Extension& other) = default;
    X509Extension& operator=(const X509Extension& other) = default;
    virtual ~X509Extension();

    X509_EXTENSION* GetX509Extension() const;
    /// Views `value`, which stays the caller's, and takes over its critical flag.
    void SetX509Extension(X509_EXTENSION* value);

    bool IsCritical() const;
    void SetCritical(bool value);

    /// Such as "X509v3 Key Usage ( 2.5.29.15 )".
    unsigned long GetName(std::string& name) const;
    /// Such as "keyUsage".
    unsigned long GetShortName(std::string& name) const;
    /// Such as "2.5.29.15".
    unsigned long GetOid(std::string& oid) const;

private:
    bool critical = false;
    X509_EXTENSION* extension = nullptr;
};
