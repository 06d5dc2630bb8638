// A certificate's validity period.

#include "CertificateUtil/HighLevelCryptoServices/X509Certificate.h"

#include "Platform/CryptoTools/ErrorQueueGuard.h"

#include <openssl/bio.h>

#include <algorithm>
#include <tuple>

using torvik::ErrorQueueGuard;

namespace {

// All zeros stands for a time that could not be read. No readable time looks like that, since its
// month is at least 1.
struct Moment {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The time is borrowed from the certificate; null means there is none.
const ASN1_TIME* beginOf(const X509Certificate& certificate)
{
    return certificate.GetX509() ? X509_get0_notBefore(certificate.GetX509()) : nullptr;
}

const ASN1_TIME* endOf(const X509Certificate& certificate)
{
    return certificate.GetX509() ? X509_get0_notAfter(certificate.GetX509()) : nullptr;
}

// Reads the digits by position. The UTCTime "300102030405Z" gives 2030, 1, 2, 3, 4, 5. Null, other
// string types and too few digits give the all-zero Moment.
Moment momentOf(const ASN1_TIME* time)
{
    const int type = time ? ASN1_STRING_type(time) : V_ASN1_UNDEF;
    if (type != V_ASN1_GENERALIZEDTIME && type != V_ASN1_UTCTIME) {
        return {};
    }
    const unsigned char* next = ASN1_STRING_get0_data(time);
    // Stops at the first character that is no digit, so a zone or a fraction of a second is left
    // out.
    const unsigned char* digitsEnd = std::find_if(
        next, next + ASN1_STRING_length(time), [](unsigned char c) { return c < '0' || c > '9'; });
    // Does not check for the end itself; the length test below has to come before its first use.
    const auto takePair = [&next] {
        const int value = (next[0] - '0') * 10 + (next[1] - '0');
        next += 2;
        return value;
    };

    const bool hasCentury = type == V_ASN1_GENERALIZEDTIME;
    // Counts the year, month, day, hour and minute: 4 + 8 = 12 digits with a century, 2 + 8 = 10
    // without. Seconds may be missing.
    if (digitsEnd - next < (hasCentury ? 12 : 10)) {
        return {};
    }
    Moment moment;
    moment.year = takePair();
    if (hasCentury) {
        moment.year = moment.year * 100 + takePair();
    } else {
        // Two-digit years turn over at 50: 49 is 2049 and 50 is 1950.
        moment.year += moment.year < 50 ? 2000 : 1900;
    }
    moment.month = takePair();
    moment.day = takePair();
    moment.hour = takePair();
    moment.minute = takePair();
    moment.second = digitsEnd - next >= 2 ? takePair() : 0;
    return moment.month >= 1 && moment.month <= 12 ? moment : Moment{};
}

// Tuples compare from left to right, so the date decides before the time. The time is folded into
// seconds: 03:04:05 is 10800 + 240 + 5 = 11045.
auto sortKey(const Moment& moment)
{
    return std::tuple(moment.year, moment.month, moment.day,
                      moment.hour * 3600 + moment.minute * 60 + moment.second);
}

// Writes through all three pointers without a test, so none may be null.
void storeDate(const Moment& moment, int* year, int* month, int* day)
{
    *year = moment.year;
    *month = moment.month;
    *day = moment.day;
}

std::string printed(const ASN1_TIME* time)
{
    const ErrorQueueGuard guard;
    const torvik::OpenSslPtr<BIO, BIO_free_all> memory(BIO_new(BIO_s_mem()));
    if (!time || !memory || ASN1_TIME_print(memory.get(), time) != 1) {
        return "[invalid date]";
    }
    char* text = nullptr;
    // The text belongs to the BIO and has no terminating zero, so the string is built from its
    // length while the BIO still exists.
    const long length = BIO_get_mem_data(memory.get(), &text);
    return {text, static_cast<std::size_t>(length)};
}

} // namespace

unsigned long X509Certificate::GetValidityBegin(std::string& text) const
{
    // Without this test, printed would put "[invalid date]" into the text when there is no
    // certificate.
    if (x509) {
        text = printed(beginOf(*this));
    }
    return 0;
}

unsigned long X509Certificate::GetValidityEnd(std::string& text) const
{
    if (x509) {
        text = printed(endOf(*this));
    }
    return 0;
}

void X509Certificate::GetNotBefore(int* year, int* month, int* day, int* hour, int* minute,
                                   int* second) const
{
    ParseTime(beginOf(*this), year, month, day, hour, minute, second);
}

void X509Certificate::GetNotAfter(int* year, int* month, int* day, int* hour, int* minute,
                                  int* second) const
{
    ParseTime(endOf(*this), year, month, day, hour, minute, second);
}

// Uses momentOf directly, because ParseTime would need somewhere to store the time of day as well.
void X509Certificate::GetNotBefore(int* year, int* month, int* day) const
{
    storeDate(momentOf(beginOf(*this)), year, month, day);
}

void X509Certificate::GetNotAfter(int* year, int* month, int* day) const
{
    storeDate(momentOf(endOf(*this)), year, month, day);
}

// libcrypto answers -1 for a time that is past or exactly now, and 1 for a later one. A period
// beginning this second has therefore begun, and one ending this second is over.
bool X509Certificate::IsValid() const
{
    const ErrorQueueGuard guard;
    // A time that cannot be compared gives 0, which passes neither test.
    return x509 && X509_cmp_current_time(beginOf(*this)) < 0 &&
           X509_cmp_current_time(endOf(*this)) > 0;
}

// Equal ends give false. An unreadable end is all zeros, so it sorts before every readable one.
bool X509Certificate::EndsAfter(X509Certificate& other) const
{
    return sortKey(momentOf(endOf(*this))) > sortKey(momentOf(endOf(other)));
}

// Writes all six values even when the time is unreadable, so every pointer must be valid.
void X509Certificate::ParseTime(const ASN1_TIME* time, int* year, int* month, int* day, int* hour,
                                int* minute, int* second) const
{
    const Moment moment = momentOf(time);
    storeDate(moment, year, month, day);
    *hour = moment.hour;
    *minute = moment.minute;
    *second = moment.second;
}

void X509Certificate::Asn1TimeToString(ASN1_TIME* time, char* out, unsigned long size) const
{
    // With a size of 0 there is no room even for the terminator, and size - 1 would wrap round to
    // a huge count.
    if (size > 0) {
        // Leaves one byte for the terminator: a size of 5 gives "Jan " and the zero.
        const std::size_t length = printed(time).copy(out, size - 1);
        out[length] = '\0';
    }
}
