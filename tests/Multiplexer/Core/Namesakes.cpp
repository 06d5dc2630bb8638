// A part of a host that happens to export some of the module's function and class names. Calling
// the functions ends the process; the classes count what they are asked to do. (A variable of the
// same name the host would share with the module, as a program that links the module does.)

#include <cstdlib>

#pragma GCC visibility push(default)

extern "C" {
[[noreturn]] void trap() noexcept
{
    std::abort();
}

[[gnu::alias("trap"), noreturn]] void C_Initialize() noexcept;
[[gnu::alias("trap"), noreturn]] void C_GetAttributeValue() noexcept;
[[gnu::alias("trap"), noreturn]] void C_FindObjectsInit() noexcept;
[[gnu::alias("trap"), noreturn]] void SYS_SemaphoreLock() noexcept;
[[gnu::alias("trap"), noreturn]] void SYS_dyn_GetAddress() noexcept;
[[gnu::alias("trap"), noreturn]] void SYS_SHA1() noexcept;

/// The one call that is harmless, to show where a library's own calls are bound.
int interposedCalls = 0;
unsigned long C_GetSlotInfo(unsigned long /*slot*/, void* /*info*/)
{
    ++interposedCalls;
    return 0;
}
} // extern "C"

struct CSemaphoreLocker {
    ~CSemaphoreLocker();
};

CSemaphoreLocker::~CSemaphoreLocker()
{
    trap();
}

/// Classes of the module's names with virtual functions, so that their tables and type information
/// are exported too. Whatever the module did with them would show here.
int namesakeClassCalls = 0;

struct ByteBuffer {
    virtual ~ByteBuffer();
};

ByteBuffer::~ByteBuffer()
{
    ++namesakeClassCalls;
}

struct X509Certificate {
    virtual ~X509Certificate();
};

X509Certificate::~X509Certificate()
{
    ++namesakeClassCalls;
}

#pragma GCC visibility pop
