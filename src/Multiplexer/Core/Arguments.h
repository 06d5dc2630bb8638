#pragma once

#include "Multiplexer/Core/Call.h"
#include "Multiplexer/Core/LegacyAttributes.h"
#include "Multiplexer/Trace/Formatters.h"

#include <tuple>

/// The kinds of argument that calls on a session have. Each knows what it fills in in a record and,
/// through forwarded(), what the library receives for it.
namespace torvik {

/// An entry text and an exit text, such as the one-line forms for a missing output pointer.
struct Texts {
    const char* entry;
    const char* exit;
};

/// The steps are declared in the order in which a call takes them.
class Argument {
public:
    virtual ~Argument() = default;

    /// Before the entry record, whether or not the session is known.
    virtual void translate(const Call& /*call*/) {}

    /// The texts that replace the entry point's own; null for none.
    virtual const Texts* textsInstead(const Call& /*call*/) const { return nullptr; }
    virtual void describeEntry(Format& format) const noexcept = 0;

    /// Once the library and its export are found. Anything but CKR_OK refuses the call.
    virtual CK_RV admit(Call& /*call*/) { return CKR_OK; }

    /// Right before the forward; may ask the library. Anything but CKR_OK is the call's answer.
    virtual CK_RV prepare(const Call& /*call*/) { return CKR_OK; }

    /// Where the library leaves the handle of an object that it makes.
    virtual CK_OBJECT_HANDLE* newObject() const { return nullptr; }

    virtual void describeExit(Format& /*format*/, const Call& /*call*/, CK_RV /*rv*/) const noexcept
    {
    }
};

/// Whether a record may show the bytes of a buffer. Those that it may not it has kMasked in their
/// place.
enum class Shown { Always, Never };

/// A PIN. The texts have no field for it, not even for its address or length.
class Pin final : public Argument {
public:
    Pin(CK_UTF8CHAR_PTR pin, CK_ULONG length) : m_pin(pin), m_length(length) {}
    auto forwarded() const { return std::tuple(m_pin, m_length); }
    void describeEntry(Format& /*format*/) const noexcept override {}

private:
    CK_UTF8CHAR_PTR m_pin;
    CK_ULONG m_length;
};

/// Fills in the pointer and the mechanism.
class Mechanism final : public Argument {
public:
    explicit Mechanism(CK_MECHANISM_PTR mechanism) : m_mechanism(mechanism) {}
    auto forwarded() const { return std::tuple(m_mechanism); }
    void describeEntry(Format& format) const noexcept override;

private:
    CK_MECHANISM_PTR m_mechanism;
};

/// An object or key handle. Fills in the virtual handle and, usually, the real one.
class Object final : public Argument {
public:
    enum Fields { BothHandles, VirtualHandle };

    explicit Object(CK_OBJECT_HANDLE handle, Fields fields = BothHandles)
        : m_handle(handle), m_fields(fields)
    {
    }
    CK_OBJECT_HANDLE real() const { return m_real; }
    auto forwarded() const { return std::tuple(m_real); }

    void translate(const Call& call) override;
    void describeEntry(Format& format) const noexcept override;
    CK_RV admit(Call& call) override;

    /// Whether a record must mask CKA_VALUE in a template for this object: it does unless the
    /// class can be read and is no secret or private key. Asks the library only when it matters.
    bool hasSecretValue(const Call& call, Attributes attributes) const noexcept;

private:
    CK_OBJECT_HANDLE m_handle;
    Fields m_fields;
    CK_OBJECT_HANDLE m_real = kNone;
};

/// Bytes going in. Fills in the pointer, the value and the length.
class Input final : public Argument {
public:
    Input(CK_BYTE_PTR bytes, CK_ULONG length, Shown shown = Shown::Always)
        : m_bytes(bytes), m_length(length), m_shown(shown)
    {
    }
    auto forwarded() const { return std::tuple(m_bytes, m_length); }
    void describeEntry(Format& format) const noexcept override;

private:
    CK_BYTE_PTR m_bytes;
    CK_ULONG m_length;
    Shown m_shown;
};

/// A buffer for bytes coming out. Fills in the pointer, on exit the value, then the length's
/// pointer and the length. The value is what the library wrote, once it has answered CKR_OK; until
/// then the buffer holds the application's memory, and the value is left empty. It remembers the
/// capacity that came in, and never reads beyond it.
class Output : public Argument {
public:
    /// `withoutLength` replaces the call's texts when the length pointer is null.
    Output(CK_BYTE_PTR bytes, CK_ULONG_PTR length, const Texts& withoutLength,
           Shown shown = Shown::Always)
        : m_bytes(bytes), m_length(length), m_withoutLength(&withoutLength), m_shown(shown)
    {
    }
    auto forwarded() const { return std::tuple(m_bytes, m_length); }

    void translate(const Call& call) override;
    const Texts* textsInstead(const Call& call) const override;
    void describeEntry(Format& format) const noexcept override;
    CK_RV admit(Call& call) override;
    void describeExit(Format& format, const Call& call, CK_RV rv) const noexcept override;

protected:
    /// For a buffer that never replaces the call's texts.
    Output(CK_BYTE_PTR bytes, CK_ULONG_PTR length) : m_bytes(bytes), m_length(length) {}

private:
    CK_BYTE_PTR m_bytes;
    CK_ULONG_PTR m_length;
    const Texts* m_withoutLength = nullptr;
    Shown m_shown = Shown::Always;
    CK_ULONG m_capacity = 0;
};

/// A number coming out. Fills in the pointer and what it points to: on entry what the application
/// left there, on exit what the call wrote, or 0 until the library has answered CKR_OK.
class NumberOutput final : public Argument {
public:
    enum Kind { Number, NewObject };

    /// `whenNull` replaces the call's texts when the pointer is null.
    NumberOutput(Kind kind, CK_ULONG_PTR number, const Texts& whenNull)
        : m_kind(kind), m_number(number), m_whenNull(whenNull)
    {
    }
    auto forwarded() const { return std::tuple(m_number); }

    const Texts* textsInstead(const Call& call) const override;
    void describeEntry(Format& format) const noexcept override;
    CK_OBJECT_HANDLE* newObject() const override;
    void describeExit(Format& format, const Call& call, CK_RV rv) const noexcept override;

private:
    Kind m_kind;
    CK_ULONG_PTR m_number;
    const Texts& m_whenNull;
};

/// The handle of an object that the call makes; the application receives the module's own.
inline NumberOutput NewObject(CK_OBJECT_HANDLE_PTR handle, const Texts& whenNull)
{
    return {NumberOutput::NewObject, handle, whenNull};
}

/// A template going in. Fills in the pointer, the attributes and the count. Preparing it rewrites
/// it for a token that lacks some of its attributes.
class Template final : public Argument {
public:
    /// For whatever class it names itself.
    Template(CK_ATTRIBUTE_PTR attributes, CK_ULONG count) : m_pointer(attributes), m_count(count) {}

    /// For a new key of that class; with kNone, of the class that it names itself.
    static Template forKey(CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_CLASS keyClass);

    /// For an existing object, which must come before it among the arguments.
    static Template forObject(CK_ATTRIBUTE_PTR attributes, CK_ULONG count, const Object& object);

    std::tuple<CK_ATTRIBUTE_PTR, CK_ULONG> forwarded();

    /// Whether the rewrite has left nothing to send.
    bool emptied() const { return m_rewritten && m_rewritten->empty(); }

    void translate(const Call& call) override;
    void describeEntry(Format& format) const noexcept override;
    CK_RV prepare(const Call& call) override;

private:
    CK_OBJECT_CLASS objectClass(const Call& call) const;

    CK_ATTRIBUTE_PTR m_pointer;
    CK_ULONG m_count;
    CK_OBJECT_CLASS m_class = kNone;
    const Object* m_object = nullptr;
    bool m_valueIsSecret = false;
    std::optional<std::vector<CK_ATTRIBUTE>> m_rewritten;
};

} // namespace torvik
