#pragma once

// What a scripted token library keeps in memory. A test may read and change all of it.

#include "support/Attributes.h"

#include <deque>
#include <map>
#include <set>
#include <string>

namespace torvik::test {

/// The real slot ID of the reader that a library starts with. It is not the first virtual slot ID,
/// so that a missing translation shows.
constexpr CK_SLOT_ID kRealSlot = 70;

constexpr std::string_view kUserPin = "1234";
constexpr std::string_view kSoPin = "12345678";

/// A removable hardware reader, and the initialised token that is in it or has been pulled.
struct Reader {
    /// Readers with the same description are one reader to the module.
    explicit Reader(std::string_view description, std::string_view label = "Scripted token");

    CK_SLOT_INFO slotInfo{}; ///< CKF_TOKEN_PRESENT says whether the token is in.
    CK_TOKEN_INFO tokenInfo{};
    CK_VERSION cryptokiVersion{2, 20}; ///< The token's own, as NRV_PARAM_CRYPTOKI_VERSION gives it.
    std::map<CK_ULONG, Bytes> parameters; ///< The other vendor parameters.
    /// Only listed: an operation starts with any mechanism.
    std::vector<CK_MECHANISM_TYPE> mechanisms{CKM_RSA_PKCS, CKM_SHA256, CKM_AES_ECB};
    std::map<CK_USER_TYPE, Bytes> pins{{CKU_SO, bytesOf(kSoPin)}, {CKU_USER, bytesOf(kUserPin)}};
    std::optional<CK_USER_TYPE> loggedIn;
};

enum class Operation : CK_BYTE {
    Encrypt,
    Decrypt,
    Digest,
    Sign,
    SignRecover,
    Verify,
    VerifyRecover
};

struct Session {
    CK_SLOT_ID slot{};
    CK_FLAGS flags{};
    std::optional<std::deque<CK_OBJECT_HANDLE>> search{}; ///< What an open search has yet to give.
    std::map<Operation, Bytes> operations{}; ///< The open ones, with their input so far.
};

/// CKA_TOKEN and CKA_PRIVATE can be read and searched even where `attributes` lacks them. A private
/// object is invisible without the user's login, and CKA_SENSITIVE hides CKA_VALUE.
struct Object {
    std::optional<Bytes> read(CK_ATTRIBUTE_TYPE type) const;
    bool has(const Attributes& wanted) const;

    /// Whether `attributes` holds it as CK_TRUE.
    bool isSet(CK_ATTRIBUTE_TYPE type) const { return valueOf(attributes, type) == Bytes{CK_TRUE}; }

    CK_SLOT_ID slot{};
    CK_SESSION_HANDLE owner{}; ///< The session that it dies with; 0 for a token object.
    Attributes attributes{};
    std::set<CK_ATTRIBUTE_TYPE> hidden{}; ///< Reading these gives CKR_ATTRIBUTE_SENSITIVE.
};

struct TokenState {
    /// A library of version 4.2 for Cryptoki 2.20, with the reader "<name> reader" at kRealSlot and
    /// the token "<name>" in it.
    explicit TokenState(const std::string& name);

    /// Closes a session, destroys its objects, and logs out when it was the token's last.
    void closeSession(CK_SESSION_HANDLE session);
    void closeSessions(CK_SLOT_ID slot);

    /// Forgets what does not outlast C_Finalize or unloading. Sessions count from 1 again.
    void finalize();

    CK_INFO info{};
    bool initialized = false;
    std::map<CK_SLOT_ID, Reader> readers;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    std::map<CK_OBJECT_HANDLE, Object> objects;
    std::deque<CK_SLOT_ID> events; ///< What C_WaitForSlotEvent has yet to report. It never blocks.
    CK_SESSION_HANDLE nextSession = 1;
    CK_OBJECT_HANDLE nextObject = 1001; ///< Clear of the module's own object handles.
};

/// What encrypting, decrypting, wrapping, unwrapping and the two recovering operations do, whatever
/// the key. It keeps the length and is its own inverse.
Bytes toyCipher(Bytes data);

/// The eight bytes that are both the digest and the signature of the data. C_SignEx gives them as
/// the card's signature, and their toyCipher as the terminal's.
Bytes toyDigest(const Bytes& data);

} // namespace torvik::test
