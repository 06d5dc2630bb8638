#pragma once

#include "support/ModuleTest.h"

#include <deque>

/// Every operation entry point as a row of a table, and calls made up from a row.
namespace torvik::test {

/// What a call does to the multi-thread lock. `Borrows` holds it just while it runs.
enum class Role { None, Opens, Continues, Closes, Borrows };

/// The kinds of parameter after the session. No record may show the bytes of a secret one.
enum class Parameter { Mechanism, Key, In, SecretIn, Out, SecretOut, Random, Template, NewKey };

struct Texts {
    std::string entry{};
    std::string exit{};
};

struct EntryPoint {
    bool has(Parameter parameter) const { return std::ranges::count(parameters, parameter) != 0; }

    std::string name;
    CK_RV (*invoke)(const Module&, const Call&);
    std::vector<Parameter> parameters;
    Role role;
    /// The calls that start the operations which it continues or closes.
    std::vector<std::string> starters;
    Texts texts;
    std::string failure;
    /// The texts when the length or handle pointer of the first output is null.
    Texts withoutOutput{};
};

const std::vector<EntryPoint>& entryPoints();
const EntryPoint& entryPoint(const std::string& name);

/// A handle as the application knows it and as the token does.
struct Handles {
    CK_ULONG ours;
    CK_ULONG real;
};

/// One call of an entry point, with arguments that can all be told apart.
class SampleCall {
public:
    SampleCall(const EntryPoint& entryPoint, Handles session, const std::vector<Handles>& keys);
    SampleCall(const SampleCall&) = delete;
    SampleCall& operator=(const SampleCall&) = delete;

    CK_RV run(const Module& module) const { return m_entryPoint.invoke(module, m_given); }

    /// Passes null for the first output's length or handle pointer.
    SampleCall& withoutOutput();
    /// Passes null for the first output buffer.
    SampleCall& askingForLength();

    /// The arguments that the token must receive.
    const std::vector<CK_ULONG>& forwarded() const { return m_forwarded; }

    /// Does what a token does: fills the buffers, or reports the length that it would need.
    void writeOutputs(CK_ULONG length);

    /// What the records must say, given the outputs as they are now. Until the call has answered
    /// CKR_OK, the buffers and the handles of new keys hold the application's memory, which no
    /// record shows.
    std::string entryText() const;
    std::string exitText(CK_RV rv) const;

private:
    /// The value of a parameter, in the members that its kind needs.
    struct Value {
        Parameter kind;
        std::size_t position; ///< Of its first argument.
        Bytes bytes;
        CK_ULONG number;
    };

    void pass(CK_ULONG given, CK_ULONG forwarded);
    void pass(CK_ULONG argument) { pass(argument, argument); }
    void passNull(std::size_t position);
    std::vector<std::string> fields(const Value& value, bool onExit, bool filled) const;
    std::string fill(const std::string& format, bool onExit, bool filled) const;

    const EntryPoint& m_entryPoint;
    Texts m_texts;
    Call m_given;
    std::vector<CK_ULONG> m_forwarded;
    std::deque<Value> m_values;
    CK_MECHANISM m_mechanism{CKM_RSA_PKCS, nullptr, 0};
};

/// The size of a SampleCall's output buffers.
constexpr CK_ULONG kSampleCapacity = 12;

} // namespace torvik::test
