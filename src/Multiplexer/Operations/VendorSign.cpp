#include "Multiplexer/Core/SessionCall.h"

using namespace torvik;

namespace {

/// One of the two signatures. Each writes its own part of the exit text, and has its own form of
/// that part for a missing length.
class Signature final : public Output {
public:
    struct ExitPart {
        const char* full;
        const char* withoutLength;
    };

    Signature(CK_BYTE_PTR bytes, CK_ULONG_PTR length, const ExitPart& part)
        : Output(bytes, length), m_part(length != nullptr ? part.full : part.withoutLength)
    {
    }

    void describeExit(Format& format, const Call& call, CK_RV rv) const noexcept override
    {
        TraceText text(kRecordCapacity);
        {
            Format part(text, m_part);
            Output::describeExit(part, call, rv);
        }
        format << text;
    }

private:
    const char* m_part;
};

constexpr Signature::ExitPart kCardPart{
    .full = "<--\n   pCardSign               = %p (%s),\n   pulCardSignLen          = %p (%ld)\n",
    .withoutLength = "<--\n   pulCardSignLen  = NULL_PTR\n",
};

constexpr Signature::ExitPart kTerminalPart{
    .full = "   pTermSign               = %p (%s),\n   pulTermSignLen          = %p (%ld)\n",
    .withoutLength = "   pulTermSignLen  = NULL_PTR\n",
};

} // namespace

constexpr EntryPoint kSignEx{
    .name = "C_SignEx",
    .role = closes(Operation::Sign),
    .entry =
        "-->\n   hSession                 = %ld (%ld),\n   pData                    = %p (%s),\n   ulDataLen                = %ld,\n   pCardSign               = %p,\n   pulCardSignLen          = %p (%ld)\n   \n   pTermSign               = %p,\n   pulTermSignLen          = %p (%ld)\n   ",
    .exit = "%s%s",
    .failure = "###  C_SignEx FAILED\n",
};

CK_RV C_SignEx(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pCardSign, CK_ULONG_PTR pulCardSignLen, CK_BYTE_PTR pTermSign,
               CK_ULONG_PTR pulTermSignLen)
{
    return routeSession<CK_C_SignEx>(kSignEx, hSession, Input(pData, ulDataLen),
                                     Signature(pCardSign, pulCardSignLen, kCardPart),
                                     Signature(pTermSign, pulTermSignLen, kTerminalPart));
}

constexpr EntryPoint kSignFinalEx{
    .name = "C_SignFinalEx",
    .role = closes(Operation::Sign),
    .entry =
        "-->\n   hSession                 = %ld (%ld),\n   pData                    = %p (%s),\n   ulDataLen                = %ld,\n   pCardSign               = %p,\n   pulCardSignLen          = %p (%ld)\n   \n   pTermSign               = %p,\n   pulTermSignLen          = %p (%ld)\n   ",
    .exit = "%s%s",
    .failure = "###  C_SignFinalEx FAILED\n",
};

CK_RV C_SignFinalEx(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pCardSign, CK_ULONG_PTR pulCardSignLen, CK_BYTE_PTR pTermSign,
                    CK_ULONG_PTR pulTermSignLen)
{
    return routeSession<CK_C_SignFinalEx>(kSignFinalEx, hSession, Input(pData, ulDataLen),
                                          Signature(pCardSign, pulCardSignLen, kCardPart),
                                          Signature(pTermSign, pulTermSignLen, kTerminalPart));
}
