#pragma once

#include "Multiplexer/Trace/TraceText.h"

#include <torvik/cryptoki.h>

#include <optional>
#include <span>

/// PKCS#11 values as trace text. Every formatter accepts a null pointer and reads no further than
/// the length it is given.
namespace torvik {

/// Bytes as characters where all are printable, else in hexadecimal; a long value is shortened.
TraceText get_value(const void* bytes, CK_ULONG length) noexcept;

struct TemplateStyle {
    /// Shortens every long value.
    bool partial = false;
    /// Masks CKA_VALUE whatever class the template names.
    bool valueIsSecret = false;
    /// For a template that a library has filled: the length of each buffer as the caller gave it.
    /// A value is not read when its length exceeds its capacity or it has no entry here.
    std::optional<std::span<const CK_ULONG>> capacities{};
};

/// One line for each attribute, with the values of secret attributes masked.
TraceText get_template(const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                       TemplateStyle style = {}) noexcept;

TraceText get_mechanism(const CK_MECHANISM* mechanism) noexcept;
TraceText get_mechanism_list(const CK_MECHANISM_TYPE* types, CK_ULONG count) noexcept;
TraceText get_mechanism_info(const CK_MECHANISM_INFO* info) noexcept;

TraceText get_initialize_args(const CK_C_INITIALIZE_ARGS* args) noexcept;
TraceText get_info(const CK_INFO* info) noexcept;
TraceText get_slot_info(const CK_SLOT_INFO* info) noexcept;
TraceText get_token_info(const CK_TOKEN_INFO* info) noexcept;
TraceText get_session_info(const CK_SESSION_INFO* info) noexcept;

TraceText get_session_flags(CK_FLAGS flags) noexcept;
TraceText get_event_flags(CK_FLAGS flags) noexcept;

/// Identifiers in decimal, shortened to what fits the capacity.
TraceText get_ID_list(const CK_ULONG* ids, CK_ULONG count,
                      std::size_t capacity = kArgumentCapacity) noexcept;

} // namespace torvik
