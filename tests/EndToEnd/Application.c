// Links the installed module. Prints the first slot's library, and its SHA-256 digest of "abc".

#include <torvik/cryptoki.h>
#include <torvik/vendor.h>

#include <stdio.h>
#include <stdlib.h>

// Ends the program at the first call that fails, so the steps after it can rely on the ones
// before.
static void require(CK_RV rv, const char* what)
{
    if (rv != CKR_OK) {
        fprintf(stderr, "%s answered 0x%lX\n", what, rv);
        exit(EXIT_FAILURE);
    }
}

int main(void)
{
    CK_SLOT_ID slots[8];
    // Goes in as the room for slots and comes back as their number.
    CK_ULONG slotCount = sizeof slots / sizeof *slots;
    require(C_Initialize(NULL), "C_Initialize");
    require(C_GetSlotList(CK_TRUE, slots, &slotCount), "C_GetSlotList");

    char library[128];
    CK_ULONG length = sizeof library;
    require(C_NRV_GetSpecificParam(slots[0], NRV_PARAM_LIBRARY_NAME, &length, library),
            "C_NRV_GetSpecificParam");

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_MECHANISM mechanism = {CKM_SHA256, NULL, 0};
    // Listed as single characters because a string literal would add a zero byte, and sizeof would
    // then include it in the digest.
    CK_BYTE message[] = {'a', 'b', 'c'};
    CK_BYTE digest[32];
    // The earlier call has overwritten the length with that of the library's name, so it must be
    // set to the digest's room again.
    length = sizeof digest;
    require(C_OpenSession(slots[0], CKF_SERIAL_SESSION, NULL, NULL, &session), "C_OpenSession");
    require(C_DigestInit(session, &mechanism), "C_DigestInit");
    require(C_Digest(session, message, sizeof message, digest, &length), "C_Digest");
    // Finalizing also ends the open session; what is printed below lies in local buffers.
    require(C_Finalize(NULL), "C_Finalize");

    printf("%s: ", library);
    for (CK_ULONG i = 0; i < length; ++i) {
        printf("%02x", digest[i]);
    }
    printf("\n");
    return EXIT_SUCCESS;
}
