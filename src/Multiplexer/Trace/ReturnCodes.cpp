#include "Multiplexer/Trace/Names.h"

#include <torvik/vendor.h>

#include <string_view>

namespace torvik {

// Applications show these texts and may match on them, so their spelling stays as it is.
const char* returnCodeText(CK_RV rv) noexcept
{
    switch (rv) {
    case CKR_OK:
        return "CKR_OK - Function has completed successfully.";
    case CKR_CANCEL:
        return "CKR_CANCEL - The application's callback asked for the function to stop.";
    case CKR_HOST_MEMORY:
        return "CKR_HOST_MEMORY - Not enough memory on host.";
    case CKR_SLOT_ID_INVALID:
        return "CKR_SLOT_ID_INVALID - Slot ID is invalid.";
    case CKR_GENERAL_ERROR:
        return "CKR_GENERAL_ERROR - Unrecoverable error has occured.";
    case CKR_FUNCTION_FAILED:
        return "CKR_FUNCTION_FAILED - The requested function could not be performed.";
    case CKR_ARGUMENTS_BAD:
        return "CKR_ARGUMENTS_BAD - The arguments supplied to the Cryptoki function were not appropriate.";
    case CKR_NO_EVENT:
        return "CKR_NO_EVENT - No slot's event.";
    case CKR_NEED_TO_CREATE_THREADS:
        return "CKR_NEED_TO_CREATE_THREADS - The library cannot use native operating system methods to spawn new threads or cannot function properly without being able to spawn new threads.";
    case CKR_CANT_LOCK:
        return "CKR_CANT_LOCK - The library cannot provide the kind of locking that was asked for.";
    case CKR_ATTRIBUTE_READ_ONLY:
        return "CKR_ATTRIBUTE_READ_ONLY - The attribute cannot be set or changed.";
    case CKR_ATTRIBUTE_SENSITIVE:
        return "CKR_ATTRIBUTE_SENSITIVE - The attribute is sensitive and cannot be read.";
    case CKR_ATTRIBUTE_TYPE_INVALID:
        return "CKR_ATTRIBUTE_TYPE_INVALID - Attribute type is invalid.";
    case CKR_ATTRIBUTE_VALUE_INVALID:
        return "CKR_ATTRIBUTE_VALUE_INVALID - Attribute value is invalid.";
    case CKR_DATA_INVALID:
        return "CKR_DATA_INVALID - Input data is invalid.";
    case CKR_DATA_LEN_RANGE:
        return "CKR_DATA_LEN_RANGE - Input data length is out of range.";
    case CKR_DEVICE_ERROR:
        return "CKR_DEVICE_ERROR - The token or its reader has failed.";
    case CKR_DEVICE_MEMORY:
        return "CKR_DEVICE_MEMORY - Not enough memory on the token.";
    case CKR_DEVICE_REMOVED:
        return "CKR_DEVICE_REMOVED - The token was removed during the call.";
    case CKR_ENCRYPTED_DATA_INVALID:
        return "CKR_ENCRYPTED_DATA_INVALID - Encrypted data is invalid.";
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
        return "CKR_ENCRYPTED_DATA_LEN_RANGE - Encrypted data length is out of range.";
    case CKR_FUNCTION_CANCELED:
        return "CKR_FUNCTION_CANCELED - The function was canceled before it finished.";
    case CKR_FUNCTION_NOT_PARALLEL:
        return "CKR_FUNCTION_NOT_PARALLEL - No function is running in parallel in the session.";
    case CKR_FUNCTION_NOT_SUPPORTED:
        return "CKR_FUNCTION_NOT_SUPPORTED - The library does not offer this function.";
    case CKR_KEY_HANDLE_INVALID:
        return "CKR_KEY_HANDLE_INVALID - Key handle is invalid.";
    case CKR_KEY_SIZE_RANGE:
        return "CKR_KEY_SIZE_RANGE - Key size is out of range.";
    case CKR_KEY_TYPE_INCONSISTENT:
        return "CKR_KEY_TYPE_INCONSISTENT - The key does not suit the mechanism.";
    case CKR_KEY_NOT_NEEDED:
        return "CKR_KEY_NOT_NEEDED - The saved state needs no key, but one was given.";
    case CKR_KEY_CHANGED:
        return "CKR_KEY_CHANGED - The key is not the one that the state was saved with.";
    case CKR_KEY_NEEDED:
        return "CKR_KEY_NEEDED - The saved state cannot be restored without its key.";
    case CKR_KEY_INDIGESTIBLE:
        return "CKR_KEY_INDIGESTIBLE - The key cannot be digested.";
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
        return "CKR_KEY_FUNCTION_NOT_PERMITTED - The key's attributes do not allow this use.";
    case CKR_KEY_NOT_WRAPPABLE:
        return "CKR_KEY_NOT_WRAPPABLE - The token cannot wrap this key.";
    case CKR_KEY_UNEXTRACTABLE:
        return "CKR_KEY_UNEXTRACTABLE - The key may not leave the token.";
    case CKR_MECHANISM_INVALID:
        return "CKR_MECHANISM_INVALID - The mechanism cannot be used for this operation.";
    case CKR_MECHANISM_PARAM_INVALID:
        return "CKR_MECHANISM_PARAM_INVALID - Mechanism parameter is invalid.";
    case CKR_OBJECT_HANDLE_INVALID:
        return "CKR_OBJECT_HANDLE_INVALID - Object handle is invalid.";
    case CKR_OPERATION_ACTIVE:
        return "CKR_OPERATION_ACTIVE - Another operation is still active in the session.";
    case CKR_OPERATION_NOT_INITIALIZED:
        return "CKR_OPERATION_NOT_INITIALIZED - No such operation has been started in the session.";
    case CKR_PIN_INCORRECT:
        return "CKR_PIN_INCORRECT - The PIN is wrong.";
    case CKR_PIN_INVALID:
        return "CKR_PIN_INVALID - The new PIN holds characters that are not allowed.";
    case CKR_PIN_LEN_RANGE:
        return "CKR_PIN_LEN_RANGE - The new PIN is too short or too long.";
    case CKR_PIN_EXPIRED:
        return "CKR_PIN_EXPIRED - The PIN has expired and must be changed.";
    case CKR_PIN_LOCKED:
        return "CKR_PIN_LOCKED - The PIN is locked.";
    case CKR_SESSION_CLOSED:
        return "CKR_SESSION_CLOSED - The session was closed during the call.";
    case CKR_SESSION_COUNT:
        return "CKR_SESSION_COUNT - Too many sessions are open.";
    case CKR_SESSION_HANDLE_INVALID:
        return "CKR_SESSION_HANDLE_INVALID - Session handle is invalid.";
    case CKR_SESSION_PARALLEL_NOT_SUPPORTED:
        return "CKR_SESSION_PARALLEL_NOT_SUPPORTED - The token offers serial sessions only.";
    case CKR_SESSION_READ_ONLY:
        return "CKR_SESSION_READ_ONLY - The session is read-only.";
    case CKR_SESSION_EXISTS:
        return "CKR_SESSION_EXISTS - A session is still open on the token.";
    case CKR_SESSION_READ_ONLY_EXISTS:
        return "CKR_SESSION_READ_ONLY_EXISTS - A read-only session keeps the security officer from logging in.";
    case CKR_SESSION_READ_WRITE_SO_EXISTS:
        return "CKR_SESSION_READ_WRITE_SO_EXISTS - No read-only session can be opened while the security officer is logged in.";
    case CKR_SIGNATURE_INVALID:
        return "CKR_SIGNATURE_INVALID - Signature is invalid.";
    case CKR_SIGNATURE_LEN_RANGE:
        return "CKR_SIGNATURE_LEN_RANGE - Signature length is out of range.";
    case CKR_TEMPLATE_INCOMPLETE:
        return "CKR_TEMPLATE_INCOMPLETE - The template lacks a required attribute.";
    case CKR_TEMPLATE_INCONSISTENT:
        return "CKR_TEMPLATE_INCONSISTENT - The template's attributes contradict each other.";
    case CKR_TOKEN_NOT_PRESENT:
        return "CKR_TOKEN_NOT_PRESENT - There is no token in the slot.";
    case CKR_TOKEN_NOT_RECOGNIZED:
        return "CKR_TOKEN_NOT_RECOGNIZED - The token in the slot is not recognized.";
    case CKR_TOKEN_WRITE_PROTECTED:
        return "CKR_TOKEN_WRITE_PROTECTED - The token is write-protected.";
    case CKR_UNWRAPPING_KEY_HANDLE_INVALID:
        return "CKR_UNWRAPPING_KEY_HANDLE_INVALID - Unwrapping key handle is invalid.";
    case CKR_UNWRAPPING_KEY_SIZE_RANGE:
        return "CKR_UNWRAPPING_KEY_SIZE_RANGE - Unwrapping key size is out of range.";
    case CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT:
        return "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT - The unwrapping key does not suit the mechanism.";
    case CKR_USER_ALREADY_LOGGED_IN:
        return "CKR_USER_ALREADY_LOGGED_IN - The user is already logged in.";
    case CKR_USER_NOT_LOGGED_IN:
        return "CKR_USER_NOT_LOGGED_IN - The user is not logged in.";
    case CKR_USER_PIN_NOT_INITIALIZED:
        return "CKR_USER_PIN_NOT_INITIALIZED - The users PIN has not been intialized.";
    case CKR_USER_TYPE_INVALID:
        return "CKR_USER_TYPE_INVALID - User type is invalid.";
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN:
        return "CKR_USER_ANOTHER_ALREADY_LOGGED_IN - Another user is already logged in.";
    case CKR_USER_TOO_MANY_TYPES:
        return "CKR_USER_TOO_MANY_TYPES - The token allows no more users to be logged in at once.";
    case CKR_WRAPPED_KEY_INVALID:
        return "CKR_WRAPPED_KEY_INVALID - Wrapped key is invalid.";
    case CKR_WRAPPED_KEY_LEN_RANGE:
        return "Wrapped key length is out of range.";
    case CKR_WRAPPING_KEY_HANDLE_INVALID:
        return "CKR_WRAPPING_KEY_HANDLE_INVALID - Wrapping key handle is invalid.";
    case CKR_WRAPPING_KEY_SIZE_RANGE:
        return "CKR_WRAPPING_KEY_SIZE_RANGE - Wrapping key size is out of range.";
    case CKR_WRAPPING_KEY_TYPE_INCONSISTENT:
        return "CKR_WRAPPING_KEY_TYPE_INCONSISTENT - The wrapping key does not suit the mechanism.";
    case CKR_RANDOM_SEED_NOT_SUPPORTED:
        return "CKR_RANDOM_SEED_NOT_SUPPORTED - The token's random number generator takes no seed.";
    case CKR_RANDOM_NO_RNG:
        return "CKR_RANDOM_NO_RNG - The token has no random number generator.";
    case CKR_BUFFER_TOO_SMALL:
        return "CKR_BUFFER_TOO_SMALL - The output of the function does not fit in the supplied buffer.";
    case CKR_SAVED_STATE_INVALID:
        return "CKR_SAVED_STATE_INVALID - Saved state is invalid.";
    case CKR_INFORMATION_SENSITIVE:
        return "CKR_INFORMATION_SENSITIVE - The token does not reveal this information.";
    case CKR_STATE_UNSAVEABLE:
        return "CKR_STATE_UNSAVEABLE - The state of the operation cannot be saved.";
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        return "CKR_CRYPTOKI_NOT_INITIALIZED - Cryptoki library has not been initialized.";
    case CKR_CRYPTOKI_ALREADY_INITIALIZED:
        return "CKR_CRYPTOKI_ALREADY_INITIALIZED - Cryptoki library has already been initialized.";
    case CKR_MUTEX_BAD:
        return "CKR_MUTEX_BAD - The mutex is invalid.";
    case CKR_MUTEX_NOT_LOCKED:
        return "CKR_MUTEX_NOT_LOCKED - The mutex is not locked.";
    default:
        return "Unknown error.";
    }
}

} // namespace torvik

CK_RV C_GetErrorMsg(unsigned long rv, char* buffer)
{
    if (!buffer) {
        return CKR_ARGUMENTS_BAD;
    }
    const std::string_view text = torvik::returnCodeText(rv);
    buffer[text.copy(buffer, NRV_ERROR_MSG_SIZE - 1)] = '\0';
    return CKR_OK;
}
