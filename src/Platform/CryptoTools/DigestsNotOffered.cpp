// Digests that have a place in the export table, so that programs link, but are not offered.

#include "Platform/CryptoTools/CryptoTools.h"

int SYS_MD2(const void*, std::size_t, unsigned char*)
{
    return torvik::kCryptoRefused;
}

int SYS_MD2_Init(void*)
{
    return torvik::kCryptoRefused;
}

int SYS_MD2_Update(void*, const void*, std::size_t)
{
    return torvik::kCryptoRefused;
}

int SYS_MD2_Final(unsigned char*, void*)
{
    return torvik::kCryptoRefused;
}

int SYS_SHA384(const void*, std::size_t, unsigned char*)
{
    return -1;
}

int SYS_SHA384_Init(SHA512_CTX*)
{
    return -1;
}

int SYS_SHA384_Update(SHA512_CTX*, const void*, std::size_t)
{
    return -1;
}

int SYS_SHA384_Final(unsigned char*, SHA512_CTX*)
{
    return -1;
}

int SYS_SHA512(const void*, std::size_t, unsigned char*)
{
    return -1;
}

int SYS_SHA512_Init(SHA512_CTX*)
{
    return -1;
}

int SYS_SHA512_Update(SHA512_CTX*, const void*, std::size_t)
{
    return -1;
}

int SYS_SHA512_Final(unsigned char*, SHA512_CTX*)
{
    return -1;
}

int SYS_SHA512_GetContext(const SHA512_CTX*, std::uint32_t*, std::uint32_t*, std::uint32_t*,
                          std::uint32_t*, std::uint32_t*, std::uint32_t*, std::uint32_t*,
                          std::uint32_t*, std::uint32_t*, std::uint32_t*)
{
    return -1;
}
