/*
 * Carries out PKCS #11 calls against an in-memory TokenState. carryOut looks a call's name up in a
 * table, whose entry turns the untyped arguments into a handler's typed ones and resolves the
 * first into a slot with its token or an open session where the handler asks for one. Handlers
 * read and change the state through references and end early by throwing a Refusal, which carryOut
 * turns into the return code after closing the operations that the failure ends. Multi-part
 * operations keep their input in the session between calls. carryOut takes no lock itself;
 * lockTokens hands out the process-wide one.
 */
#include "support/ScriptedToken/Answers.h"

#include <algorithm>
#include <ostream>
#include <span>
#include <utility>

#include <pthread.h>

namespace torvik::test {
namespace {

using enum Operation;

/// A greater length or count is taken for a made-up one, and nothing behind it is touched.
constexpr CK_ULONG kMaxLength = 1UL << 26;

// Arguments

/// Thrown to end a call with an answer other than CKR_OK.
struct Refusal {
    CK_RV rv;
};

// Checks run in the order they are written and the first that fails decides the answer, so
// reordering them in a handler changes which error a caller sees.
void require(bool condition, CK_RV otherwise)
{
    if (!condition) {
        throw Refusal{otherwise};
    }
}

template <class T>
T& deref(T* pointer)
{
    require(pointer != nullptr, CKR_ARGUMENTS_BAD);
    return *pointer;
}

// Takes maps both const and not, and returns a reference into the map, so what a handler assigns
// through it changes the state itself.
template <class Map>
auto& lookUp(Map& map, typename Map::key_type key, CK_RV otherwise)
{
    require(map.contains(key), otherwise);
    return map.at(key);
}

// A null pointer is fine with a count of 0. The limit counts elements, 67,108,864 of them, so a
// length of CK_UNAVAILABLE_INFORMATION is turned down as well.
bool isArray(const void* first, CK_ULONG count)
{
    return count <= kMaxLength && (first != nullptr || count == 0);
}

template <class T>
std::span<T> arrayAt(T* first, CK_ULONG count)
{
    require(isArray(first, count), CKR_ARGUMENTS_BAD);
    return {first, count};
}

// Copies the caller's bytes, so a handler may write its result into the same buffer that the input
// came from.
Bytes input(const void* data, CK_ULONG length)
{
    const auto bytes = arrayAt(static_cast<const CK_BYTE*>(data), length);
    return {bytes.begin(), bytes.end()};
}

/// The two-call size protocol. False when only the length was asked for.
template <class T>
bool output(const std::vector<T>& result, T* buffer, CK_ULONG* length)
{
    // The needed length is written before the buffer is looked at, so both a size query and a
    // refusal report it. With a result of 16 bytes and a length of 8, the length becomes 16 and
    // the answer is CKR_BUFFER_TOO_SMALL; with a null buffer it becomes 16 and the call succeeds.
    const CK_ULONG capacity = std::exchange(deref(length), result.size());
    if (buffer == nullptr) {
        return false;
    }
    require(capacity >= result.size(), CKR_BUFFER_TOO_SMALL);
    std::ranges::copy(result, buffer);
    return true;
}

/// The template's attributes, put in place of those of the same type or else behind them.
Attributes merged(Attributes attributes, const CK_ATTRIBUTE* entries, CK_ULONG count)
{
    // Works on its own copy of the attributes, so a malformed entry halfway through leaves the
    // object they came from as it was. When a type occurs twice in the template, the later entry
    // wins.
    for (const CK_ATTRIBUTE& entry : arrayAt(entries, count)) {
        require(isArray(entry.pValue, entry.ulValueLen), CKR_ATTRIBUTE_VALUE_INVALID);
        auto place = std::ranges::find(attributes, entry.type, &Attribute::type);
        if (place == attributes.end()) {
            // The iterator has to be taken anew, because inserting may invalidate the one that the
            // search returned.
            place = attributes.emplace(place, entry.type);
        }
        place->value = input(entry.pValue, entry.ulValueLen);
    }
    return attributes;
}

// What a call's first argument names

/// A slot whose reader holds its token.
struct OnToken {
    // An unknown slot is refused while the members are set up, before the body asks for a token,
    // so CKR_SLOT_ID_INVALID comes ahead of CKR_TOKEN_NOT_PRESENT.
    OnToken(TokenState& library, CK_SLOT_ID id)
        : state(library), slot(id), reader(lookUp(library.readers, id, CKR_SLOT_ID_INVALID))
    {
        require((reader.slotInfo.flags & CKF_TOKEN_PRESENT) != 0, CKR_TOKEN_NOT_PRESENT);
    }

    TokenState& state;
    CK_SLOT_ID slot;
    Reader& reader;
};

/// An open session.
struct InSession : OnToken {
    // The base is built first and refuses an unknown handle, so the `at` for the session cannot
    // fail. A session whose reader has lost its token is answered with CKR_TOKEN_NOT_PRESENT.
    InSession(TokenState& library, CK_SESSION_HANDLE id)
        : OnToken(library, lookUp(library.sessions, id, CKR_SESSION_HANDLE_INVALID).slot),
          handle(id), session(library.sessions.at(id))
    {
    }

    bool isReadWrite() const { return (session.flags & CKF_RW_SESSION) != 0; }

    // Private objects show after a login as CKU_USER; one as CKU_SO does not reveal them. Objects
    // of other slots are never seen.
    bool sees(const Object& candidate) const
    {
        return candidate.slot == slot &&
               (reader.loggedIn == CKU_USER || !candidate.isSet(CKA_PRIVATE));
    }

    // An object that the session may not see gets the same answer as one that does not exist.
    // Callers pass another code where the handle stands for a key.
    Object& object(CK_OBJECT_HANDLE id, CK_RV otherwise = CKR_OBJECT_HANDLE_INVALID) const
    {
        Object& found = lookUp(state.objects, id, otherwise);
        require(sees(found), otherwise);
        return found;
    }

    // A key without CKA_VALUE counts as an empty value rather than an error.
    Bytes keyValue(CK_OBJECT_HANDLE id) const
    {
        return object(id, CKR_KEY_HANDLE_INVALID).read(CKA_VALUE).value_or(Bytes{});
    }

    // An owner of CK_INVALID_HANDLE marks an object of the token, which write protection and
    // read-only sessions guard. Session objects pass unchecked, so a read-only session may still
    // make and change them.
    Object& writable(Object& target) const
    {
        if (target.owner == CK_INVALID_HANDLE) {
            require((reader.tokenInfo.flags & CKF_WRITE_PROTECTED) == 0, CKR_TOKEN_WRITE_PROTECTED);
            require(isReadWrite(), CKR_SESSION_READ_ONLY);
        }
        return target;
    }

    /// An object that the session may make, and that `store` then makes.
    Object draft(Attributes defaults, const CK_ATTRIBUTE* entries, CK_ULONG count) const
    {
        // The caller's entries replace the defaults, and the checks below look at the merged
        // result. So CKA_TOKEN or CKA_PRIVATE counts whether it came from the template or, in a
        // copy, from the source object.
        Object made{.slot = slot, .attributes = merged(std::move(defaults), entries, count)};
        made.owner = made.isSet(CKA_TOKEN) ? CK_INVALID_HANDLE : handle;
        require(sees(made), CKR_USER_NOT_LOGGED_IN);
        return writable(made);
    }

    void store(const Object& made, CK_OBJECT_HANDLE* id) const
    {
        // The handle is written before the object is stored, so a null pointer is refused with
        // nothing made. With nextObject at 5, the caller gets 5, the object is stored under 5 and
        // the next one will get 6.
        deref(id) = state.nextObject;
        state.objects[state.nextObject++] = made;
    }

    /// The input so far of an open operation.
    Bytes& open(Operation operation) const
    {
        // An operation is open as long as it has an entry in the map; an entry with empty input is
        // open and has simply been given nothing yet.
        return lookUp(session.operations, operation, CKR_OPERATION_NOT_INITIALIZED);
    }

    /// The same, with a last part behind it.
    Bytes whole(Operation operation, const CK_BYTE* part, CK_ULONG length) const
    {
        // Joins the parts in a copy. The stored input stays as it was, so a call that only asked
        // for the size, or whose buffer was too small, can be repeated with the same last part.
        Bytes all = open(operation);
        std::ranges::copy(arrayAt(part, length), std::back_inserter(all));
        return all;
    }

    CK_SESSION_HANDLE handle;
    Session& session;
};

// The library, its slots and its tokens

void initialize(TokenState& state)
{
    // The flag is set and tested in one step; a second call finds it set already, is refused and
    // leaves it set.
    require(!std::exchange(state.initialized, true), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

void finalize(TokenState& state, void* reserved)
{
    require(reserved == nullptr, CKR_ARGUMENTS_BAD);
    state.finalize();
}

void getInfo(TokenState& state, CK_INFO* info)
{
    deref(info) = state.info;
}

void getSlotList(TokenState& state, CK_BBOOL withToken, CK_SLOT_ID* list, CK_ULONG* count)
{
    std::vector<CK_SLOT_ID> slots;
    for (const auto& [slot, reader] : state.readers) {
        if (withToken == CK_FALSE || (reader.slotInfo.flags & CKF_TOKEN_PRESENT) != 0) {
            slots.push_back(slot);
        }
    }
    output(slots, list, count);
}

void getSlotInfo(TokenState& state, CK_SLOT_ID slot, CK_SLOT_INFO* info)
{
    // The right side of an assignment is evaluated first, so an unknown slot is reported even when
    // the info pointer is null too.
    deref(info) = lookUp(state.readers, slot, CKR_SLOT_ID_INVALID).slotInfo;
}

void waitForSlotEvent(TokenState& state, CK_FLAGS flags, CK_SLOT_ID* slot)
{
    // Waiting is not supported, so a caller has to poll with CKF_DONT_BLOCK.
    require((flags & CKF_DONT_BLOCK) != 0, CKR_FUNCTION_NOT_SUPPORTED);
    require(!state.events.empty(), CKR_NO_EVENT);
    // The pointer is checked before the event is removed, so a call with a null pointer does not
    // lose the event.
    deref(slot) = state.events.front();
    state.events.pop_front();
}

// Succeeds without doing anything. As it takes the whole state and no further arguments, not even
// the slot is checked.
void lockUnlock(TokenState& /*state*/) {}

void getTokenInfo(const OnToken& on, CK_TOKEN_INFO* info)
{
    deref(info) = on.reader.tokenInfo;
}

void getMechanismList(const OnToken& on, CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    output(on.reader.mechanisms, list, count);
}

void getMechanismInfo(const OnToken& on, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    require(std::ranges::count(on.reader.mechanisms, type) != 0, CKR_MECHANISM_INVALID);
    // The answer is the same for each mechanism in the reader's list: key sizes from 128 to 2048
    // and the same flags.
    deref(info) = {128, 2048, CKF_ENCRYPT | CKF_DECRYPT | CKF_DIGEST | CKF_SIGN | CKF_VERIFY};
}

void initToken(const OnToken& on, CK_UTF8CHAR* pin, CK_ULONG length, CK_UTF8CHAR* label)
{
    // Sessions and objects both carry a slot, so one test serves for finding open sessions and for
    // erasing objects.
    const auto isOnToken = [&](const auto& entry) { return entry.second.slot == on.slot; };
    require(std::ranges::none_of(on.state.sessions, isOnToken), CKR_SESSION_EXISTS);
    require(input(pin, length) == on.reader.pins[CKU_SO], CKR_PIN_INCORRECT);
    // Copies the whole fixed-size field, so the label must be that long, with no terminator looked
    // for. A null label is refused here, before the objects are erased.
    std::ranges::copy(input(label, sizeof on.reader.tokenInfo.label), on.reader.tokenInfo.label);
    std::erase_if(on.state.objects, isOnToken);
    on.reader.tokenInfo.flags |= CKF_TOKEN_INITIALIZED;
}

void getParameter(const OnToken& on, CK_ULONG type, CK_ULONG* length, CK_BYTE* value)
{
    const CK_VERSION version = on.reader.cryptokiVersion;
    // The version is put together from the reader's cryptokiVersion, major byte first, and is not
    // looked up among its parameters.
    output(type == NRV_PARAM_CRYPTOKI_VERSION
               ? Bytes{version.major, version.minor}
               : lookUp(on.reader.parameters, type, CKR_ARGUMENTS_BAD),
           value, length);
}

void setParameter(const OnToken& on, CK_ULONG type, CK_ULONG length, void* value)
{
    on.reader.parameters[type] = input(value, length);
}

// Sessions and login

void openSession(const OnToken& on, CK_FLAGS flags, void* /*application*/, CK_NOTIFY /*notify*/,
                 CK_SESSION_HANDLE* handle)
{
    require((flags & CKF_SERIAL_SESSION) != 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    // Passes over handles that are in use, so a new session never replaces an open one.
    while (on.state.sessions.contains(on.state.nextSession)) {
        ++on.state.nextSession;
    }
    // Writing the handle first refuses a null pointer before a session is made that nobody could
    // close.
    deref(handle) = on.state.nextSession;
    on.state.sessions[on.state.nextSession++] = {.slot = on.slot, .flags = flags};
}

void closeSession(const InSession& in)
{
    in.state.closeSession(in.handle);
}

void closeAllSessions(const OnToken& on)
{
    on.state.closeSessions(on.slot);
}

void getSessionInfo(const InSession& in, CK_SESSION_INFO* info)
{
    CK_STATE state = in.isReadWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    // The login belongs to the reader, not the session, so one login changes the state reported
    // for all sessions on that token.
    if (in.reader.loggedIn == CKU_USER) {
        state = in.isReadWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    } else if (in.reader.loggedIn == CKU_SO) {
        state = CKS_RW_SO_FUNCTIONS;
    }
    deref(info) = {in.slot, state, in.session.flags, 0};
}

void login(const InSession& in, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length)
{
    // With CKU_USER logged in, another login as CKU_USER gives CKR_USER_ALREADY_LOGGED_IN and one
    // as CKU_SO gives CKR_USER_ANOTHER_ALREADY_LOGGED_IN. Both come before the PIN is compared, so
    // a wrong PIN is not noticed in those cases.
    const Bytes& expected = lookUp(in.reader.pins, user, CKR_USER_TYPE_INVALID);
    require(in.reader.loggedIn != user, CKR_USER_ALREADY_LOGGED_IN);
    require(!in.reader.loggedIn, CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    require(input(pin, length) == expected, CKR_PIN_INCORRECT);
    in.reader.loggedIn = user;
}

// Private objects stay in the state after this; `sees` just stops showing them until the next
// login as CKU_USER.
void logout(const InSession& in)
{
    require(in.reader.loggedIn.has_value(), CKR_USER_NOT_LOGGED_IN);
    in.reader.loggedIn.reset();
}

void initPin(const InSession& in, CK_UTF8CHAR* pin, CK_ULONG length)
{
    require(in.reader.loggedIn == CKU_SO, CKR_USER_NOT_LOGGED_IN);
    in.reader.pins[CKU_USER] = input(pin, length);
}

void setPin(const InSession& in, CK_UTF8CHAR* oldPin, CK_ULONG oldLength, CK_UTF8CHAR* newPin,
            CK_ULONG newLength)
{
    // Changes the PIN of whoever is logged in, or that of CKU_USER when nobody is.
    Bytes& pin = in.reader.pins[in.reader.loggedIn.value_or(CKU_USER)];
    require(input(oldPin, oldLength) == pin, CKR_PIN_INCORRECT);
    pin = input(newPin, newLength);
}

// Objects

void createObject(const InSession& in, CK_ATTRIBUTE* entries, CK_ULONG count, CK_OBJECT_HANDLE* id)
{
    in.store(in.draft({}, entries, count), id);
}

void copyObject(const InSession& in, CK_OBJECT_HANDLE source, CK_ATTRIBUTE* entries, CK_ULONG count,
                CK_OBJECT_HANDLE* id)
{
    // The copy's owner is worked out afresh from the merged attributes, so a template that sets
    // CKA_TOKEN turns a session object into one of the token.
    Object copy = in.draft(in.object(source).attributes, entries, count);
    // The hidden types are no attributes, so `draft` does not carry them over; without this line
    // the copy would reveal what its source conceals.
    copy.hidden = in.object(source).hidden;
    in.store(copy, id);
}

void destroyObject(const InSession& in, CK_OBJECT_HANDLE id)
{
    // Called for its checks alone; the object it returns is not needed, as the erase goes by
    // handle.
    in.writable(in.object(id));
    in.state.objects.erase(id);
}

void getObjectSize(const InSession& in, CK_OBJECT_HANDLE id, CK_ULONG* size)
{
    // Adds up the lengths of the values and leaves the types out: values of 8 and 16 bytes give
    // 24.
    CK_ULONG total = 0;
    for (const Attribute& attribute : in.object(id).attributes) {
        total += attribute.value.size();
    }
    deref(size) = total;
}

void getAttributeValue(const InSession& in, CK_OBJECT_HANDLE id, CK_ATTRIBUTE* entries,
                       CK_ULONG count)
{
    const Object& object = in.object(id);
    CK_RV rv = CKR_OK;
    for (CK_ATTRIBUTE& entry : arrayAt(entries, count)) {
        // Each entry is answered on its own. A failing one gets CK_UNAVAILABLE_INFORMATION as its
        // length, even where `output` had just written the needed one, and the loop goes on. The
        // call then returns the code of the last entry that failed, while the others keep their
        // results.
        try {
            const bool isSecret = entry.type == CKA_VALUE && object.isSet(CKA_SENSITIVE);
            // Tested before the attribute is read, so a hidden type is called sensitive even when
            // the object has no such attribute.
            require(!isSecret && !object.hidden.contains(entry.type), CKR_ATTRIBUTE_SENSITIVE);
            const std::optional<Bytes> value = object.read(entry.type);
            require(value.has_value(), CKR_ATTRIBUTE_TYPE_INVALID);
            output(*value, static_cast<CK_BYTE*>(entry.pValue), &entry.ulValueLen);
        } catch (const Refusal& refusal) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = refusal.rv;
        }
    }
    require(rv == CKR_OK, rv);
}

void setAttributeValue(const InSession& in, CK_OBJECT_HANDLE id, CK_ATTRIBUTE* entries,
                       CK_ULONG count)
{
    Object& object = in.writable(in.object(id));
    // The merged copy is assigned once the whole template has passed, so a refused one changes
    // nothing.
    object.attributes = merged(object.attributes, entries, count);
}

void findObjectsInit(const InSession& in, CK_ATTRIBUTE* entries, CK_ULONG count)
{
    require(!in.session.search, CKR_OPERATION_ACTIVE);
    // The template is read before the search is opened, so a malformed one does not leave a search
    // active.
    const Attributes wanted = merged({}, entries, count);
    auto& found = in.session.search.emplace();
    for (const auto& [id, object] : in.state.objects) {
        if (in.sees(object) && object.has(wanted)) {
            found.push_back(id);
        }
    }
}

void findObjects(const InSession& in, CK_OBJECT_HANDLE* ids, CK_ULONG capacity, CK_ULONG* count)
{
    require(in.session.search.has_value(), CKR_OPERATION_NOT_INITIALIZED);
    require(ids != nullptr, CKR_ARGUMENTS_BAD);
    auto& left = *in.session.search;
    // Handles go out in batches and leave the queue as they are passed. Those of objects destroyed
    // since the search began are dropped without counting: with 3, 4 and 5 left, 4 destroyed and
    // room for two, the caller gets 3 and 5.
    for (deref(count) = 0; *count < capacity && !left.empty(); left.pop_front()) {
        if (in.state.objects.contains(left.front())) {
            ids[(*count)++] = left.front();
        }
    }
}

void findObjectsFinal(const InSession& in)
{
    require(in.session.search.has_value(), CKR_OPERATION_NOT_INITIALIZED);
    in.session.search.reset();
}

// Cryptographic operations

template <Operation kOperation>
void start(const InSession& in, CK_MECHANISM* mechanism)
{
    deref(mechanism);
    // The new entry starts with empty input, and `second` is false when the operation is open
    // already. Operations of different kinds can be open side by side, which the dual-function
    // updates depend on.
    require(in.session.operations.try_emplace(kOperation).second, CKR_OPERATION_ACTIVE);
}

template <Operation kOperation>
void startWithKey(const InSession& in, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    // The key is checked here and not remembered, so later calls of the operation neither need it
    // nor depend on its value.
    in.object(key, CKR_KEY_HANDLE_INVALID);
    start<kOperation>(in, mechanism);
}

template <Operation kOperation>
void feed(const InSession& in, CK_BYTE* part, CK_ULONG length)
{
    // The right side is complete before the assignment, so a part that is refused does not touch
    // the stored input.
    in.open(kOperation) = in.whole(kOperation, part, length);
}

void digestKey(const InSession& in, CK_OBJECT_HANDLE key)
{
    Bytes value = in.keyValue(key);
    feed<Digest>(in, value.data(), value.size());
}

/// One part through the cipher, whose cleartext also feeds the `kAlso` of a dual-function update.
template <Operation kCipher, Operation... kAlso>
void cipherPart(const InSession& in, CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* size)
{
    (in.open(kCipher), ..., in.open(kAlso));
    // Parts are answered at once and not added to the cipher's own stored input, so the final call
    // does not return them again.
    Bytes given = input(part, length);
    Bytes result = toyCipher(given);
    // Feeding waits until the output is really written; otherwise a size query followed by the
    // real call would feed the same part twice. The cleartext is the input when encrypting and the
    // result when decrypting. Its length is taken from the input, so toyCipher must return as many
    // bytes as it is given.
    if (output(result, out, size)) {
        (feed<kAlso>(in, (kCipher == Encrypt ? given : result).data(), length), ...);
    }
}

template <Operation kOperation>
void finishWith(const InSession& in, CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* size)
{
    const Bytes all = in.whole(kOperation, data, length);
    // Digest and Sign yield a digest; the other operations, the two recovering ones included, go
    // through the cipher.
    const bool isDigest = kOperation == Digest || kOperation == Sign;
    if (output(isDigest ? toyDigest(all) : toyCipher(all), out, size)) {
        // Reached when the result has been written, so the operation stays open after a size
        // query.
        in.session.operations.erase(kOperation);
    }
}

template <Operation kOperation>
void finish(const InSession& in, CK_BYTE* out, CK_ULONG* size)
{
    // A null part of length 0 is a valid empty one, so what comes out covers just the stored
    // input.
    finishWith<kOperation>(in, nullptr, 0, out, size);
}

void verify(const InSession& in, CK_BYTE* data, CK_ULONG length, CK_BYTE* signature, CK_ULONG size)
{
    const Bytes expected = toyDigest(in.whole(Verify, data, length));
    // On a mismatch the line below is not reached; carryOut closes the operation instead, because
    // the table lists Verify for the callers of this handler.
    require(input(signature, size) == expected, CKR_SIGNATURE_INVALID);
    in.session.operations.erase(Verify);
}

void verifyFinal(const InSession& in, CK_BYTE* signature, CK_ULONG size)
{
    verify(in, nullptr, 0, signature, size);
}

void signTwice(const InSession& in, CK_BYTE* data, CK_ULONG length, CK_BYTE* card,
               CK_ULONG* cardSize, CK_BYTE* terminal, CK_ULONG* terminalSize)
{
    const Bytes signature = toyDigest(in.whole(Sign, data, length));
    // Both lengths are reported even when the first buffer is too small.
    CK_ULONG terminalCapacity = std::exchange(deref(terminalSize), signature.size());
    const bool cardWritten = output(signature, card, cardSize);
    // The caller's length has been overwritten by now, so the capacity that it held is passed in a
    // local. Sign ends when both buffers were written; if either was null, it stays open for
    // another call.
    if (output(toyCipher(signature), terminal, &terminalCapacity) && cardWritten) {
        in.session.operations.erase(Sign);
    }
}

/// The state is that of the first open operation: its input so far, then its kind.
void getOperationState(const InSession& in, CK_BYTE* out, CK_ULONG* size)
{
    require(!in.session.operations.empty(), CKR_OPERATION_NOT_INITIALIZED);
    // The binding is a copy, so adding the kind below does not alter the operation's own input.
    auto [operation, saved] = *in.session.operations.begin();
    saved.push_back(static_cast<CK_BYTE>(operation));
    output(saved, out, size);
}

void setOperationState(const InSession& in, CK_BYTE* data, CK_ULONG length)
{
    Bytes saved = input(data, length);
    // The last byte is the kind. The comparison relies on VerifyRecover being the greatest
    // Operation; a kind added behind it would be refused here.
    require(!saved.empty() && Operation{saved.back()} <= VerifyRecover, CKR_SAVED_STATE_INVALID);
    const Operation operation{saved.back()};
    saved.pop_back();
    // Replaces all operations of the session, not just one of the same kind.
    in.session.operations = {{operation, saved}};
}

// Keys and random data

void makeSecretKey(const InSession& in, CK_MECHANISM* mechanism, const Bytes& value,
                   CK_ATTRIBUTE* entries, CK_ULONG count, CK_OBJECT_HANDLE* id)
{
    // A mechanism has to be given, but its type is not looked at. The class and value below are
    // defaults, which the caller's template can override.
    deref(mechanism);
    in.store(in.draft({{CKA_CLASS, CKO_SECRET_KEY}, {CKA_VALUE, value}}, entries, count), id);
}

void generateKey(const InSession& in, CK_MECHANISM* mechanism, CK_ATTRIBUTE* entries,
                 CK_ULONG count, CK_OBJECT_HANDLE* id)
{
    // Each generated key has this same value unless the template brings its own CKA_VALUE, so
    // results stay predictable.
    makeSecretKey(in, mechanism, bytesOf("a generated key."), entries, count, id);
}

void generateKeyPair(const InSession& in, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicEntries,
                     CK_ULONG publicCount, CK_ATTRIBUTE* privateEntries, CK_ULONG privateCount,
                     CK_OBJECT_HANDLE* publicId, CK_OBJECT_HANDLE* privateId)
{
    // privateId is checked up front and the private key drafted before the public one is stored. A
    // refusal found later would leave a public key without its partner.
    require(mechanism != nullptr && privateId != nullptr, CKR_ARGUMENTS_BAD);
    const Object privateKey =
        in.draft({{CKA_CLASS, CKO_PRIVATE_KEY}}, privateEntries, privateCount);
    in.store(in.draft({{CKA_CLASS, CKO_PUBLIC_KEY}}, publicEntries, publicCount), publicId);
    in.store(privateKey, privateId);
}

void wrapKey(const InSession& in, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrapping,
             CK_OBJECT_HANDLE key, CK_BYTE* out, CK_ULONG* size)
{
    deref(mechanism);
    in.object(wrapping, CKR_WRAPPING_KEY_HANDLE_INVALID);
    // The wrapping key's value plays no part. Unwrapping uses the same function, so toyCipher must
    // undo itself for a key to come back unchanged.
    output(toyCipher(in.keyValue(key)), out, size);
}

void unwrapKey(const InSession& in, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrapping,
               CK_BYTE* wrapped, CK_ULONG length, CK_ATTRIBUTE* entries, CK_ULONG count,
               CK_OBJECT_HANDLE* id)
{
    in.object(unwrapping, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
    makeSecretKey(in, mechanism, toyCipher(input(wrapped, length)), entries, count, id);
}

void deriveKey(const InSession& in, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE base,
               CK_ATTRIBUTE* entries, CK_ULONG count, CK_OBJECT_HANDLE* id)
{
    makeSecretKey(in, mechanism, toyDigest(in.keyValue(base)), entries, count, id);
}

void seedRandom(const InSession& /*in*/, CK_BYTE* seed, CK_ULONG length)
{
    // Checks the pointer and length and drops the seed, so seeding has no effect on
    // generateRandom.
    arrayAt(seed, length);
}

void generateRandom(const InSession& /*in*/, CK_BYTE* out, CK_ULONG length)
{
    // Counts up from the same byte in each call: three bytes are C0, C1, C2. After 64 bytes the
    // count wraps from FF to 00.
    CK_BYTE next = 0xC0;
    std::ranges::generate(arrayAt(out, length), [&] { return next++; });
}

// Taking a session as its parameter makes an invalid handle fail first, with
// CKR_SESSION_HANDLE_INVALID.
void notParallel(const InSession& /*in*/)
{
    throw Refusal{CKR_FUNCTION_NOT_PARALLEL};
}

// From a call to its handler

/// Hands the arguments over with their types; a handler may leave out those at the end. A first
/// parameter that is not the whole state stands for the call's slot or session argument.
template <class Subject, class... Rest>
void invoke(void (*handler)(Subject&, Rest...), TokenState& state, const Call& call)
{
    [&]<std::size_t... kIndex>(std::index_sequence<kIndex...>)
    {
        // A handler of the whole state gets the arguments from 0 on. For the others, argument 0
        // builds the slot or session, whose constructor does its checks before the handler runs,
        // and the rest shift by one: login's three remaining parameters are arguments 1, 2 and 3.
        // That subject is a temporary, so such handlers must take it by const reference.
        if constexpr (std::is_same_v<Subject, TokenState>) {
            handler(state, call.argument<Rest>(kIndex)...);
        } else {
            handler(Subject(state, call.argument(0)), call.argument<Rest>(kIndex + 1)...);
        }
    }
    (std::index_sequence_for<Rest...>{});
}

struct Function {
    std::string_view name;
    void (*run)(TokenState&, const Call&);
    unsigned operations; ///< A bit for each Operation that ends when the call fails.
};

constexpr unsigned bit(Operation operation)
{
    return 1U << static_cast<unsigned>(operation);
}

// The handler is a template argument, so the lambda captures nothing and can be stored as a plain
// function pointer. Without operations the fold gives 0.
template <auto kHandler, Operation... kOperations>
constexpr Function function(std::string_view name)
{
    return {name, [](TokenState& state, const Call& call) { invoke(kHandler, state, call); },
            (0U | ... | bit(kOperations))};
}

// The calls that start an operation list none, so a second start refused with CKR_OPERATION_ACTIVE
// leaves the running one open. A new entry for a call that continues or ends an operation has to
// name it, or a failure would leave it open.
constexpr Function kFunctions[] = {
    function<initialize>("C_Initialize"),
    function<finalize>("C_Finalize"),
    function<getInfo>("C_GetInfo"),
    function<getSlotList>("C_GetSlotList"),
    function<getSlotInfo>("C_GetSlotInfo"),
    function<getTokenInfo>("C_GetTokenInfo"),
    function<getMechanismList>("C_GetMechanismList"),
    function<getMechanismInfo>("C_GetMechanismInfo"),
    function<initToken>("C_InitToken"),
    function<initPin>("C_InitPIN"),
    function<setPin>("C_SetPIN"),
    function<openSession>("C_OpenSession"),
    function<closeSession>("C_CloseSession"),
    function<closeAllSessions>("C_CloseAllSessions"),
    function<getSessionInfo>("C_GetSessionInfo"),
    function<getOperationState>("C_GetOperationState"),
    function<setOperationState>("C_SetOperationState"),
    function<login>("C_Login"),
    function<logout>("C_Logout"),
    function<createObject>("C_CreateObject"),
    function<copyObject>("C_CopyObject"),
    function<destroyObject>("C_DestroyObject"),
    function<getObjectSize>("C_GetObjectSize"),
    function<getAttributeValue>("C_GetAttributeValue"),
    function<setAttributeValue>("C_SetAttributeValue"),
    function<findObjectsInit>("C_FindObjectsInit"),
    function<findObjects>("C_FindObjects"),
    function<findObjectsFinal>("C_FindObjectsFinal"),
    function<startWithKey<Encrypt>>("C_EncryptInit"),
    function<finishWith<Encrypt>, Encrypt>("C_Encrypt"),
    function<cipherPart<Encrypt>, Encrypt>("C_EncryptUpdate"),
    function<finish<Encrypt>, Encrypt>("C_EncryptFinal"),
    function<startWithKey<Decrypt>>("C_DecryptInit"),
    function<finishWith<Decrypt>, Decrypt>("C_Decrypt"),
    function<cipherPart<Decrypt>, Decrypt>("C_DecryptUpdate"),
    function<finish<Decrypt>, Decrypt>("C_DecryptFinal"),
    function<start<Digest>>("C_DigestInit"),
    function<finishWith<Digest>, Digest>("C_Digest"),
    function<feed<Digest>, Digest>("C_DigestUpdate"),
    function<digestKey, Digest>("C_DigestKey"),
    function<finish<Digest>, Digest>("C_DigestFinal"),
    function<startWithKey<Sign>>("C_SignInit"),
    function<finishWith<Sign>, Sign>("C_Sign"),
    function<feed<Sign>, Sign>("C_SignUpdate"),
    function<finish<Sign>, Sign>("C_SignFinal"),
    function<startWithKey<SignRecover>>("C_SignRecoverInit"),
    function<finishWith<SignRecover>, SignRecover>("C_SignRecover"),
    function<startWithKey<Verify>>("C_VerifyInit"),
    function<verify, Verify>("C_Verify"),
    function<feed<Verify>, Verify>("C_VerifyUpdate"),
    function<verifyFinal, Verify>("C_VerifyFinal"),
    function<startWithKey<VerifyRecover>>("C_VerifyRecoverInit"),
    function<finishWith<VerifyRecover>, VerifyRecover>("C_VerifyRecover"),
    function<cipherPart<Encrypt, Digest>, Encrypt, Digest>("C_DigestEncryptUpdate"),
    function<cipherPart<Decrypt, Digest>, Decrypt, Digest>("C_DecryptDigestUpdate"),
    function<cipherPart<Encrypt, Sign>, Encrypt, Sign>("C_SignEncryptUpdate"),
    function<cipherPart<Decrypt, Verify>, Decrypt, Verify>("C_DecryptVerifyUpdate"),
    function<generateKey>("C_GenerateKey"),
    function<generateKeyPair>("C_GenerateKeyPair"),
    function<wrapKey>("C_WrapKey"),
    function<unwrapKey>("C_UnwrapKey"),
    function<deriveKey>("C_DeriveKey"),
    function<seedRandom>("C_SeedRandom"),
    function<generateRandom>("C_GenerateRandom"),
    function<notParallel>("C_GetFunctionStatus"),
    function<notParallel>("C_CancelFunction"),
    function<waitForSlotEvent>("C_WaitForSlotEvent"),
    function<getParameter>("C_NRV_GetSpecificParam"),
    function<setParameter>("C_NRV_SetSpecificParam"),
    function<lockUnlock>("C_NRV_LockUnlock"),
    function<signTwice, Sign>("C_SignEx"),
    function<signTwice, Sign>("C_SignFinalEx"),
};

const Function* functionOf(const Call& call)
{
    const Function* found = std::ranges::find(kFunctions, call.name, &Function::name);
    return found == std::end(kFunctions) ? nullptr : found;
}

/// Where templates stand among the arguments. The count follows each.
constexpr std::pair<std::string_view, std::size_t> kTemplates[] = {
    {"C_CreateObject", 1},      {"C_CopyObject", 2},      {"C_GetAttributeValue", 2},
    {"C_SetAttributeValue", 2}, {"C_FindObjectsInit", 1}, {"C_GenerateKey", 2},
    {"C_GenerateKeyPair", 2},   {"C_GenerateKeyPair", 4}, {"C_UnwrapKey", 5},
    {"C_DeriveKey", 3},
};

// Unlike `merged`, this never refuses: a bad array gives an empty template and an unreadable value
// an empty one. That matters because copyTemplates, its caller, does not catch a Refusal.
Attributes copyTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count, bool withValues)
{
    Attributes copy;
    for (const CK_ATTRIBUTE& entry : std::span(entries, isArray(entries, count) ? count : 0)) {
        const bool readable = withValues && isArray(entry.pValue, entry.ulValueLen);
        copy.emplace_back(entry.type, readable ? input(entry.pValue, entry.ulValueLen) : Bytes{});
    }
    return copy;
}

std::mutex g_tokens;

// Runs as the code is loaded. Holding the mutex across a fork means that no other thread can have
// it at that moment; otherwise the child would inherit a locked mutex whose owner does not exist
// there. It also means that a thread must not fork while it holds lockTokens.
[[gnu::constructor]] void keepLockAcrossFork()
{
    const auto unlock = [] { g_tokens.unlock(); };
    pthread_atfork([] { g_tokens.lock(); }, unlock, unlock);
}

} // namespace

// The caller owns the lock and has to keep the result for as long as it uses the state.
std::unique_lock<std::mutex> lockTokens()
{
    return std::unique_lock(g_tokens);
}

CK_RV carryOut(TokenState& state, const Call& call)
{
    try {
        const Function* found = functionOf(call);
        // An unknown name is answered before the library's state is looked at, so it gives
        // CKR_FUNCTION_NOT_SUPPORTED even before C_Initialize.
        require(found != nullptr, CKR_FUNCTION_NOT_SUPPORTED);
        require(state.initialized || call.name == "C_Initialize", CKR_CRYPTOKI_NOT_INITIALIZED);
        found->run(state, call);
        return CKR_OK;
    } catch (const Refusal& refusal) {
        endFailedOperations(state, call, refusal.rv);
        return refusal.rv;
    }
}

void endFailedOperations(TokenState& state, const Call& call, CK_RV rv)
{
    const Function* found = functionOf(call);
    // The first argument is tried as a session handle whatever the call is. Where it is really a
    // slot, the table lists no operations for the call, so nothing is erased.
    const auto session = state.sessions.find(call.argument(0));
    // Too small a buffer is no end: the caller is expected to come back with a larger one, and the
    // operation must still be there.
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL || found == nullptr ||
        session == state.sessions.end()) {
        return;
    }
    // Closes all that the table lists for the call: a C_DecryptDigestUpdate without an open Digest
    // ends the open Decrypt too.
    std::erase_if(session->second.operations,
                  [&](const auto& entry) { return (found->operations & bit(entry.first)) != 0; });
}

std::vector<Attributes> copyTemplates(const Call& call)
{
    std::vector<Attributes> copies;
    // Goes through the whole table, as C_GenerateKeyPair stands there twice and yields the public
    // template, then the private one.
    for (const auto& [name, index] : kTemplates) {
        if (name == call.name) {
            // C_GetAttributeValue passes buffers to be filled, so their content means nothing yet
            // and just the types are copied.
            copies.push_back(copyTemplate(call.argument<CK_ATTRIBUTE*>(index),
                                          call.argument(index + 1), name != "C_GetAttributeValue"));
        }
    }
    return copies;
}

std::ostream& operator<<(std::ostream& stream, const Call& call)
{
    const char* separator = "";
    stream << call.name << '(';
    for (const CK_ULONG argument : call.arguments) {
        // The separator is empty for the first argument and a comma from then on. Pointers are
        // printed as numbers too, like any other argument.
        stream << std::exchange(separator, ", ") << argument;
    }
    return stream << ')';
}

} // namespace torvik::test
