#include "Multiplexer/Trace/Formatters.h"

#include "Multiplexer/Trace/Bytes.h"
#include "Multiplexer/Trace/Names.h"

#include <algorithm>

namespace torvik {
namespace {

constexpr Named kSlotFlags[] = {
    {CKF_TOKEN_PRESENT, "CKF_TOKEN_PRESENT"},
    {CKF_REMOVABLE_DEVICE, "CKF_REMOVABLE_DEVICE"},
    {CKF_HW_SLOT, "CKF_HW_SLOT"},
};

constexpr Named kTokenFlags[] = {
    {CKF_RNG, "CKF_RNG"},
    {CKF_WRITE_PROTECTED, "CKF_WRITE_PROTECTED"},
    {CKF_LOGIN_REQUIRED, "CKF_LOGIN_REQUIRED"},
    {CKF_USER_PIN_INITIALIZED, "CKF_USER_PIN_INITIALIZED"},
    {CKF_USER_PIN_FINAL_TRY, "CKF_USER_PIN_FINAL_TRY"},
    {CKF_USER_PIN_LOCKED, "CKF_USER_PIN_LOCKED"},
    {CKF_SO_PIN_FINAL_TRY, "CKF_SO_PIN_FINAL_TRY"},
    {CKF_SO_PIN_LOCKED, "CKF_SO_PIN_LOCKED"},
    {CKF_RESTORE_KEY_NOT_NEEDED, "CKF_RESTORE_KEY_NOT_NEEDED"},
    {CKF_CLOCK_ON_TOKEN, "CKF_CLOCK_ON_TOKEN"},
    {CKF_PROTECTED_AUTHENTICATION_PATH, "CKF_PROTECTED_AUTHENTICATION_PATH"},
    {CKF_DUAL_CRYPTO_OPERATIONS, "CKF_DUAL_CRYPTO_OPERATIONS"},
};

constexpr Named kMechanismFlags[] = {
    {CKF_HW, "CKF_HW"},
    {CKF_ENCRYPT, "CKF_ENCRYPT"},
    {CKF_DECRYPT, "CKF_DECRYPT"},
    {CKF_DIGEST, "CKF_DIGEST"},
    {CKF_SIGN, "CKF_SIGN"},
    {CKF_SIGN_RECOVER, "CKF_SIGN_RECOVER"},
    {CKF_VERIFY, "CKF_VERIFY"},
    {CKF_VERIFY_RECOVER, "CKF_VERIFY_RECOVER"},
    {CKF_GENERATE, "CKF_GENERATE"},
    {CKF_GENERATE_KEY_PAIR, "CKF_GENERATE_KEY_PAIR"},
    {CKF_WRAP, "CKF_WRAP"},
    {CKF_UNWRAP, "CKF_UNWRAP"},
    {CKF_DERIVE, "CKF_DERIVE"},
    {CKF_EXTENSION, "CKF_EXTENSION"},
};

constexpr Named kSessionFlags[] = {
    {CKF_RW_SESSION, "CKF_RW_SESSION"},
    {CKF_SERIAL_SESSION, "CKF_SERIAL_SESSION"},
};

constexpr Named kSessionStates[] = {
    {CKS_RO_PUBLIC_SESSION, "CKS_RO_PUBLIC_SESSION"},
    {CKS_RO_USER_FUNCTIONS, "CKS_RO_USER_FUNCTIONS"},
    {CKS_RW_PUBLIC_SESSION, "CKS_RW_PUBLIC_SESSION"},
    {CKS_RW_USER_FUNCTIONS, "CKS_RW_USER_FUNCTIONS"},
    {CKS_RW_SO_FUNCTIONS, "CKS_RW_SO_FUNCTIONS"},
};

/// Starts a further item of a list: after the first, that takes a separator.
TraceText& nextItem(TraceText& list, std::string_view separator)
{
    return list.view().empty() ? list : list.append(separator);
}

TraceText flagsText(CK_FLAGS flags, std::span<const Named> names)
{
    TraceText szList;
    for (const auto& [flag, name] : names) {
        if ((flags & flag) != 0) {
            nextItem(szList, " + ").append(name);
        }
    }
    return szList;
}

TraceText versionText(CK_VERSION version)
{
    return argumentText("%02d.%02d", version.major, version.minor);
}

bool isPrintable(CK_BYTE byte)
{
    return byte >= 0x20 && byte <= 0x9F;
}

TraceText parameterText(const CK_MECHANISM& mechanism)
{
    const bool ecb = mechanism.mechanism == CKM_RC2_ECB;
    const bool rc2 = ecb || mechanism.mechanism == CKM_RC2_CBC;
    if (!mechanism.pParameter) {
        return argumentText(rc2 ? "      pParameter = NULL_PTR\n"
                                : "      pParameter     = NULL_PTR\n");
    }
    const Bytes parameter = readableBytes(mechanism.pParameter, mechanism.ulParameterLen);
    if (!rc2 || parameter.size() < sizeof(CK_RC2_PARAMS)) {
        return argumentText("      pParameter     = %p (%s)\n", mechanism.pParameter,
                            get_value(mechanism.pParameter, mechanism.ulParameterLen));
    }
    const auto bits = readPadded<CK_RC2_PARAMS>(parameter);
    if (ecb) {
        return argumentText("      pParameter\n      {\n         ulEffectiveBits = %ld\n      }\n",
                            bits);
    }
    const Bytes iv = parameter.subspan(sizeof bits);
    return argumentText("      pParameter\n      {\n         ulEffectiveBits = %ld\n"
                        "         iv              = %p(%s)\n      }\n",
                        bits, iv.data(), get_value(iv.data(), iv.size()));
}

} // namespace

TraceText get_value(const void* bytes, CK_ULONG length) noexcept
{
    if (!bytes) {
        return argumentText("NULL_PTR");
    }
    const Bytes value = readableBytes(bytes, length);
    const bool printable = !value.empty() && std::all_of(value.begin(), value.end(), isPrintable);
    const std::string_view label = printable ? "ASCII: " : "HEXA:  ";
    return argumentText("%s%s", label,
                        bytesText(value, printable ? Notation::Characters : Notation::Hexadecimal,
                                  kArgumentCapacity - label.size()));
}

TraceText get_mechanism(const CK_MECHANISM* mechanism) noexcept
{
    TraceText szParam;
    if (mechanism) {
        szParam.append("   {\n")
            .append("      mechanism      = %s\n", get_mechanism_list(&mechanism->mechanism, 1))
            .append(parameterText(*mechanism).view())
            .append("      ulParameterLen = %ld\n", mechanism->ulParameterLen)
            .append("   }");
    }
    return szParam;
}

TraceText get_mechanism_list(const CK_MECHANISM_TYPE* types, CK_ULONG count) noexcept
{
    TraceText szList;
    for (const CK_MECHANISM_TYPE type : readable(types, count)) {
        nextItem(szList, ", ");
        if (const char* name = mechanismName(type)) {
            szList.append(name);
        } else {
            szList.append("UNKNOWN MECHANISM (0x%08lX)", type);
        }
    }
    return szList;
}

TraceText get_mechanism_info(const CK_MECHANISM_INFO* info) noexcept
{
    TraceText szParam;
    if (info) {
        szParam.append("   {\n")
            .append("      ulMinKeySize = %ld\n", info->ulMinKeySize)
            .append("      ulMaxKeySize = %ld\n", info->ulMaxKeySize)
            .append("      flags        = %s\n", flagsText(info->flags, kMechanismFlags))
            .append("   }");
    }
    return szParam;
}

TraceText get_initialize_args(const CK_C_INITIALIZE_ARGS* args) noexcept
{
    if (!args) {
        return argumentText("NULL_PTR");
    }
    const auto notUnless = [args](CK_FLAGS flag) { return (args->flags & flag) != 0 ? "" : "! "; };
    return argumentText("CreateMutex=%p\n   DestroyMutex=%p\n   LockMutex=%p\n   UnlockMutex=%p\n"
                        "   flags=%sCKF_LIBRARY_CANT_CREATE_OS_THREADS | %sCKF_OS_LOCKING_OK\n"
                        "   pReserved=%p",
                        args->CreateMutex, args->DestroyMutex, args->LockMutex, args->UnlockMutex,
                        notUnless(CKF_LIBRARY_CANT_CREATE_OS_THREADS), notUnless(CKF_OS_LOCKING_OK),
                        args->pReserved);
}

TraceText get_info(const CK_INFO* info) noexcept
{
    TraceText szParam;
    if (info) {
        szParam.append("   {\n")
            .append("      cryptokiVersion    =  %s\n", versionText(info->cryptokiVersion))
            .append("      manufacturedID     = '%s'\n", characters(info->manufacturerID))
            .append("      flags              =  %ld\n", info->flags)
            .append("      libraryDescription = '%s'\n", characters(info->libraryDescription))
            .append("      libraryVersion     =  %s\n", versionText(info->libraryVersion))
            .append("   }");
    }
    return szParam;
}

TraceText get_slot_info(const CK_SLOT_INFO* info) noexcept
{
    TraceText szParam;
    if (info) {
        szParam.append("   {\n")
            .append("      slotDescription = '%s'\n", characters(info->slotDescription))
            .append("      manufacturedID  = '%s'\n", characters(info->manufacturerID))
            .append("      flags           =  %s\n", flagsText(info->flags, kSlotFlags))
            .append("      hardwareVersion =  %s\n", versionText(info->hardwareVersion))
            .append("      firmwareVersion =  %s\n", versionText(info->firmwareVersion))
            .append("   }");
    }
    return szParam;
}

TraceText get_token_info(const CK_TOKEN_INFO* info) noexcept
{
    TraceText szParam;
    if (info) {
        szParam.append("   {\n")
            .append("      label                = '%s'\n", characters(info->label))
            .append("      manufacturedID       = '%s'\n", characters(info->manufacturerID))
            .append("      model                = '%s'\n", characters(info->model))
            .append("      serialNumber         = '%s'\n", characters(info->serialNumber))
            .append("      flags                =  %s\n", flagsText(info->flags, kTokenFlags))
            .append("      ulMaxSessionCount    =  %ld\n", info->ulMaxSessionCount)
            .append("      ulSessionCount       =  %ld\n", info->ulSessionCount)
            .append("      ulMaxRwSessionCount  =  %ld\n", info->ulMaxRwSessionCount)
            .append("      ulRwSessionCount     =  %ld\n", info->ulRwSessionCount)
            .append("      ulMaxPinLen          =  %ld\n", info->ulMaxPinLen)
            .append("      ulMinPinLen          =  %ld\n", info->ulMinPinLen)
            .append("      ulTotalPublicMemory  =  %ld\n", info->ulTotalPublicMemory)
            .append("      ulFreePublicMemory   =  %ld\n", info->ulFreePublicMemory)
            .append("      ulTotalPrivateMemory =  %ld\n", info->ulTotalPrivateMemory)
            .append("      ulFreePrivateMemory  =  %ld\n", info->ulFreePrivateMemory)
            .append("      hardwareVersion      =  %s\n", versionText(info->hardwareVersion))
            .append("      firmwareVersion      =  %s\n", versionText(info->firmwareVersion))
            .append("      utcTime              = '%s'\n", characters(info->utcTime))
            .append("   }");
    }
    return szParam;
}

TraceText get_session_info(const CK_SESSION_INFO* info) noexcept
{
    TraceText szParam;
    if (info) {
        const char* state = nameOf(info->state, kSessionStates);
        szParam.append("   {\n")
            .append("      slotID        = %ld\n", info->slotID)
            .append("      state         = %s\n", state ? state : "UNKNOWN")
            .append("      flags         = %s\n", get_session_flags(info->flags))
            .append("      ulDeviceError = %ld (%08lX)\n", info->ulDeviceError, info->ulDeviceError)
            .append("   }");
    }
    return szParam;
}

TraceText get_session_flags(CK_FLAGS flags) noexcept
{
    return flagsText(flags, kSessionFlags);
}

TraceText get_event_flags(CK_FLAGS flags) noexcept
{
    if (flags == 0) {
        return argumentText("0 (BLOCK)");
    }
    return argumentText((flags & CKF_DONT_BLOCK) != 0 ? "CKF_DONT_BLOCK" : "");
}

TraceText get_ID_list(const CK_ULONG* ids, CK_ULONG count, std::size_t capacity) noexcept
{
    TraceText szList(capacity);
    const std::span list = readable(ids, count);
    if (list.empty()) {
        szList.append(ids ? "NO ID" : "NULL_PTR");
    }
    for (const CK_ULONG id : list) {
        nextItem(szList, ", ").append("%ld", id);
    }
    return szList;
}

} // namespace torvik
