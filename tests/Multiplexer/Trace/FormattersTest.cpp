/*
 * Pins down the exact text that the trace formatters produce for PKCS#11 values, templates,
 * mechanisms, records and error codes. Most tests walk a table of inputs and expected strings,
 * including truncated, null, oversized and unknown ones. Input bytes often sit in a Value, whose
 * memory ends with its data, so a read past the given length becomes visible under a sanitizer.
 * The expected sizes, such as (8) for a number, assume a CK_ULONG of 8 bytes.
 */
#include "Multiplexer/Trace/Formatters.h"

#include <torvik/vendor.h>

#include <gmock/gmock.h>

#include <cstring>
#include <vector>

namespace torvik {
namespace {

using namespace std::string_literals;
using testing::HasSubstr;
using testing::Not;

// All bits set; the formatters print it as -1 where they show it as a length or a number.
constexpr CK_ULONG kAllOnes = CK_UNAVAILABLE_INFORMATION;

/// Bytes at an odd address that end where their allocation does, so that the sanitizers see a
/// read that is misaligned or too long.
class Value {
public:
    // One byte more than the data. The allocation itself is aligned, so starting at offset 1 gives
    // the odd address. For empty input data() still isn't null, which keeps "empty" apart from
    // "null".
    explicit Value(const std::string& bytes) : m_memory(bytes.size() + 1)
    {
        std::copy(bytes.begin(), bytes.end(), m_memory.begin() + 1);
    }
    CK_BYTE* data() { return m_memory.data() + 1; }
    CK_ULONG size() const { return m_memory.size() - 1; }
    // Points into this object, which must therefore outlive the attribute.
    CK_ATTRIBUTE as(CK_ATTRIBUTE_TYPE type) { return {type, data(), size()}; }

private:
    std::vector<CK_BYTE> m_memory;
};

// The value's bytes in the machine's own order, as an application would pass a CK_ULONG attribute.
std::string number(CK_ULONG value)
{
    return {reinterpret_cast<const char*>(&value), sizeof value};
}

std::string address(const void* pointer)
{
    return testing::PrintToString(pointer);
}

std::string templateText(const std::vector<CK_ATTRIBUTE>& attributes, TemplateStyle style = {})
{
    // The copy is made before the temporary result goes away. It ends at the first zero byte.
    return get_template(attributes.data(), attributes.size(), style).c_str();
}

// Leaves no terminator, as PKCS#11 text fields are of fixed width. A formatter that looks for a
// zero byte would run on into the next field.
template <std::size_t Size>
void fill(CK_BYTE (&field)[Size], char character)
{
    std::memset(field, character, Size);
}

// Text is shown as ASCII when its bytes lie between 0x20 and 0x9F, and in hex otherwise. The limit
// is 9999 characters including the prefix of 7: 9992 characters or 4996 bytes in hex still fit,
// and one more leaves just the two ends.
TEST(GetValue, ChoosesItsNotationAndShortensWhatDoesNotFit)
{
    const std::pair<std::string, std::string> cases[] = {
        {"hello", "ASCII: hello"},
        {" \x9F", "ASCII:  \x9F"},
        {"a\x1F", "HEXA:  611F"},
        {"a\xA0", "HEXA:  61A0"},
        {"\0\xFF"s, "HEXA:  00FF"},
        {"", "HEXA:  "},
        {std::string(9992, 'x'), "ASCII: " + std::string(9992, 'x')},
        {"0123456789" + std::string(9973, 'x') + "abcdefghij", "ASCII: 0123456789...abcdefghij"},
        {std::string(4996, '\x11'), "HEXA:  " + std::string(9992, '1')},
        {"\xAB"s + std::string(4995, '\x11') + "\xCD",
         "HEXA:  AB111111111111111111...111111111111111111CD"},
    };
    for (const auto& [bytes, expected] : cases) {
        Value value(bytes);
        EXPECT_EQ(get_value(value.data(), value.size()).view(), expected);
    }
    EXPECT_EQ(get_value(nullptr, 5).view(), "NULL_PTR");
    // An unavailable length is no byte count, so nothing may be read although the pointer is
    // valid.
    EXPECT_EQ(get_value(Value("abc").data(), kAllOnes).view(), "HEXA:  ");
}

// The number in brackets is the attribute's length in bytes, even where the text shows less. A
// label with a zero byte inside stops there but still counts 5, and its "%s" must come out
// literally.
TEST(GetTemplate, WritesEachValueInTheFormatOfItsType)
{
    const struct {
        CK_ATTRIBUTE_TYPE type;
        std::string bytes;
        std::string line;
        bool partial = false;
    } cases[] = {
        {CKA_CLASS, number(CKO_KEYSET), "CKA_CLASS             = CKO_KEYSET (8)"},
        {CKA_CLASS, number(5), "CKA_CLASS             = UNKNOWN OBJECT CLASS - 0x00000005 (8)"},
        {CKA_KEY_TYPE, number(CKK_CDMF), "CKA_KEY_TYPE          = CKK_CDMF (8)"},
        {CKA_KEY_TYPE, number(CKK_AES),
         "CKA_KEY_TYPE          = UNKNOWN KEY TYPE - 0x0000001F (8)"},
        {CKA_CERTIFICATE_TYPE, number(0), "CKA_CERTIFICATE_TYPE  = CKC_X_509 (8)"},
        {CKA_TOKEN, "\x02", "CKA_TOKEN             = TRUE (1)"},
        {CKA_QM, "\0"s, "CKA_QM                = FALSE (1)"},
        {CKA_TOKEN, "", "CKA_TOKEN             = NULL_PTR (0)"},
        {CKA_CERTIFICATE_CATEGORY, number(2048), "CKA_CERTIFICATE_CATEGORY = 2048 (8)"},
        {CKA_VALUE_LEN, "\x10", "CKA_VALUE_LEN         = 16 (1)"},
        {CKA_END_DATE, "20311224", "CKA_END_DATE          = 24122031 (8)"},
        {CKA_END_DATE, "2031", "CKA_END_DATE          = 2031 (4)"},
        {CKA_LABEL, "a%s\0b"s, "CKA_LABEL             = a%s (5)"},
        {CKA_LABEL, "0123456789abcdefghi", "CKA_LABEL             = 0123456789abcdefghi (19)",
         true},
        {CKA_LABEL, "0123456789abcdefghij", "CKA_LABEL             = 01234567...cdefghij (20)",
         true},
        {CKA_ID, "0123456789", "CKA_ID                = 30313233343536373839 (10)"},
        {CKA_ID, std::string(4998, 'J'), "CKA_ID                = 4A4A4A4A...4A4A4A4A (4998)",
         true},
        {CKA_ID, std::string(4999, 'J'), "CKA_ID                = NULL_PTR (4999)", true},
        {CKA_EC_POINT, "",
         "       UNKNOWN_ATTRIBUTE     = [0x00000181] - (Unknown Format) NULL_PTR (0)"},
    };
    for (const auto& [type, bytes, line, partial] : cases) {
        Value value(bytes);
        EXPECT_EQ(templateText({value.as(type)}, {.partial = partial}),
                  "   {\n       " + line + "\n   }");
    }
    // Kept out of the table because the expected line contains an address known only at run time.
    Value point("\x04\xAB");
    EXPECT_THAT(templateText({point.as(CKA_EC_POINT)}),
                HasSubstr(" - Unknown Format " + address(point.data()) + ": 04AB (2)\n"));
}

TEST(GetTemplate, MasksSecrets)
{
    Value secret("\xC0\xDE");
    // These types have consecutive numbers, so the loop covers the private RSA components from the
    // exponent to the coefficient. The masked line leaves out the length as well.
    for (CK_ATTRIBUTE_TYPE type = CKA_PRIVATE_EXPONENT; type <= CKA_COEFFICIENT; ++type) {
        EXPECT_THAT(templateText({secret.as(type)}), testing::EndsWith(" = (sensitive)\n   }"));
    }
    // CKA_VALUE is secret or not depending on the object class in the same template. The class
    // stands after the value here, so the formatter has to look ahead before it writes.
    const std::pair<std::string, bool> classes[] = {
        {number(CKO_SECRET_KEY), true},
        {number(CKO_PRIVATE_KEY), true},
        {number(CKO_SECRET_KEY).substr(0, 4), true},
        {number(CKO_CERTIFICATE), false},
    };
    for (const auto& [bytes, masked] : classes) {
        Value objectClass(bytes);
        EXPECT_THAT(templateText({secret.as(CKA_VALUE), objectClass.as(CKA_CLASS)}),
                    HasSubstr(masked ? "CKA_VALUE             = (sensitive)\n" : "= C0DE (2)\n"));
    }
    EXPECT_THAT(templateText({secret.as(CKA_VALUE)}), HasSubstr("C0DE"));
    // Without a class the value is shown, unless the caller of the formatter says that it is
    // secret.
    EXPECT_THAT(templateText({secret.as(CKA_VALUE)}, {.valueIsSecret = true}),
                Not(HasSubstr("C0DE")));
}

TEST(GetTemplate, ReadsNoValueBeyondWhatTheCallerGave)
{
    Value one("\x01");
    // Two capacities for the three attributes below, so the third has none.
    const CK_ULONG capacities[] = {1, 1};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_CLASS,    CKA_TOKEN,     CKA_LABEL,   CKA_VALUE,
                                       CKA_END_DATE, CKA_VALUE_LEN, CKA_EC_POINT};
    for (const CK_ATTRIBUTE_TYPE type : types) {
        const CK_ATTRIBUTE first = one.as(CKA_ID);
        // A leading attribute is needed, since a template with nothing but an unavailable one
        // gives empty text, as the next test shows.
        EXPECT_THAT(templateText({first, {type, one.data(), kAllOnes}}),
                    HasSubstr("NULL_PTR (-1)\n"));
        EXPECT_THAT(templateText({first, {type, nullptr, 8}}), HasSubstr("NULL_PTR (8)\n"));
        // The second attribute claims 8 bytes where the caller's buffer has 1, and the third has
        // no capacity at all. Neither may be read, so both show NULL_PTR next to the claimed
        // length.
        EXPECT_THAT(
            templateText({first, {type, one.data(), 8}, one.as(type)}, {.capacities = capacities}),
            testing::ContainsRegex(R"(= 01 \(1\).*NULL_PTR \(8\).*NULL_PTR \(1\))"));
    }
}

TEST(GetTemplate, EmptyAndOverlongTemplates)
{
    Value large(std::string(4000, 'x'));
    const CK_ATTRIBUTE unavailable{CKA_ID, large.data(), kAllOnes};
    EXPECT_EQ(get_template(nullptr, 3).view(), "");
    EXPECT_EQ(get_template(&unavailable, 1).view(), "");
    EXPECT_EQ(get_template(&unavailable, 0).view(), "   {\n   }");
    // Each value alone takes 8000 hex digits, so together they exceed the limit and the text is
    // cut at 9999 characters.
    EXPECT_EQ(templateText({large.as(CKA_ID), large.as(CKA_VALUE)}).size(), 9999U);
}

TEST(GetMechanism, DescribesTheParameterWithinItsLength)
{
    // A CK_ULONG of 40 followed by only 2 bytes of iv, 10 bytes in all. The iv may be shown only
    // as far as ulParameterLen reaches.
    Value rc2(number(40) + "\x01\x02");
    Value tooShort("\x01\x02");
    const std::string bits = "      pParameter\n      {\n         ulEffectiveBits = 40\n";
    const std::string plain = "      pParameter     = " + address(tooShort.data());
    const std::pair<CK_MECHANISM, std::string> cases[] = {
        {{CKM_RSA_PKCS, nullptr, 0}, "CKM_RSA_PKCS\n      pParameter     = NULL_PTR"},
        {{CKM_RC2_CBC, nullptr, 0}, "CKM_RC2_CBC\n      pParameter = NULL_PTR"},
        {{CKM_RC2_ECB, rc2.data(), 8}, "CKM_RC2_ECB\n" + bits + "      }"},
        {{CKM_RC2_CBC, rc2.data(), 10},
         "CKM_RC2_CBC\n" + bits + "         iv              = " + address(rc2.data() + 8) +
             "(HEXA:  0102)\n      }"},
        {{CKM_RC2_CBC, tooShort.data(), 2}, "CKM_RC2_CBC\n" + plain + " (HEXA:  0102)"},
        {{CKM_RC2_ECB, tooShort.data(), kAllOnes}, "CKM_RC2_ECB\n" + plain + " (HEXA:  )"},
    };
    for (const auto& [mechanism, middle] : cases) {
        EXPECT_EQ(get_mechanism(&mechanism).view(),
                  "   {\n      mechanism      = " + middle + "\n      ulParameterLen = " +
                      std::to_string(static_cast<long>(mechanism.ulParameterLen)) + "\n   }");
    }
}

TEST(Formatters, ListsAndFlags)
{
    // The last entry has 1 in its low 32 bits and would turn into CKM_RSA_PKCS if it were
    // narrowed.
    const CK_MECHANISM_TYPE types[] = {0x1, 0x1080, 0x1040, 0x100000001};
    EXPECT_EQ(get_mechanism_list(types, 4).view(),
              "CKM_RSA_PKCS, UNKNOWN MECHANISM (0x00001080), CKM_ECDSA_KEY_PAIR_GEN, "
              "UNKNOWN MECHANISM (0x100000001)");
    EXPECT_EQ(get_mechanism_list(nullptr, 4).view(), "");
    EXPECT_EQ(get_mechanism_list(types, kAllOnes).view(), "");

    const CK_ULONG ids[] = {1, 2, 10};
    EXPECT_EQ(get_ID_list(ids, 3).view(), "1, 2, 10");
    // The third argument limits the text. The list ends after a whole ID, never inside one: "1, 2"
    // rather than "1, 2, 1".
    EXPECT_EQ(get_ID_list(ids, 3, 5).view(), "1, 2");
    EXPECT_EQ(get_ID_list(ids, 0).view(), "NO ID");
    EXPECT_EQ(get_ID_list(nullptr, 3).view(), "NULL_PTR");

    // Bits without a name give empty text, while event flags of 0 stand for blocking and are
    // spelled out.
    EXPECT_EQ(get_session_flags(1).view(), "");
    EXPECT_EQ(get_event_flags(0).view(), "0 (BLOCK)");
    EXPECT_EQ(get_event_flags(2).view(), "");
    EXPECT_EQ(get_event_flags(3).view(), "CKF_DONT_BLOCK");
}

TEST(Formatters, LibrarySlotAndSessionRecords)
{
    CK_INFO info{{2, 20}, "Maker", 0, "", {6, 3}};
    // All 32 characters are used, so the field runs straight into libraryVersion.
    fill(info.libraryDescription, 'd');
    EXPECT_EQ(get_info(&info).view(), R"(   {
      cryptokiVersion    =  02.20
      manufacturedID     = 'Maker'
      flags              =  0
      libraryDescription = 'dddddddddddddddddddddddddddddddd'
      libraryVersion     =  06.03
   })");

    // The extra bit 8 has no name among the slot flags and must not show up.
    const CK_SLOT_INFO slot{"Reader", "Maker", CKF_TOKEN_PRESENT | CKF_HW_SLOT | 8, {1, 2}, {3, 4}};
    EXPECT_EQ(get_slot_info(&slot).view(), R"(   {
      slotDescription = 'Reader'
      manufacturedID  = 'Maker'
      flags           =  CKF_TOKEN_PRESENT + CKF_HW_SLOT
      hardwareVersion =  01.02
      firmwareVersion =  03.04
   })");

    CK_SESSION_INFO session{7, CKS_RW_SO_FUNCTIONS, 6, 255};
    EXPECT_EQ(get_session_info(&session).view(), R"(   {
      slotID        = 7
      state         = CKS_RW_SO_FUNCTIONS
      flags         = CKF_RW_SESSION + CKF_SERIAL_SESSION
      ulDeviceError = 255 (000000FF)
   })");
    // One past the last defined state.
    ++session.state;
    EXPECT_THAT(get_session_info(&session).c_str(), HasSubstr("= UNKNOWN\n"));

    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    // Any non-null address will do; the text must repeat it. A flag that isn't set is still
    // listed, with "! " in front.
    args.pReserved = &args;
    EXPECT_THAT(get_initialize_args(&args).c_str(),
                testing::EndsWith("\n   flags=! CKF_LIBRARY_CANT_CREATE_OS_THREADS | "
                                  "CKF_OS_LOCKING_OK\n   pReserved=" +
                                  address(&args)));
}

TEST(Formatters, TokenAndMechanismRecords)
{
    const CK_FLAGS flags = CKF_CLOCK_ON_TOKEN | CKF_SO_PIN_LOCKED | CKF_TOKEN_INITIALIZED;
    // The counters are all different, so two swapped fields would show. The unavailable one has to
    // print as -1.
    CK_TOKEN_INFO token{"Card", "Maker", "", "42", flags, 1,        2,      3,      4,
                        5,      6,       7,  8,    9,     kAllOnes, {1, 2}, {3, 4}, ""};
    fill(token.model, 'm');
    EXPECT_EQ(get_token_info(&token).view(), R"(   {
      label                = 'Card'
      manufacturedID       = 'Maker'
      model                = 'mmmmmmmmmmmmmmmm'
      serialNumber         = '42'
      flags                =  CKF_SO_PIN_LOCKED + CKF_CLOCK_ON_TOKEN
      ulMaxSessionCount    =  1
      ulSessionCount       =  2
      ulMaxRwSessionCount  =  3
      ulRwSessionCount     =  4
      ulMaxPinLen          =  5
      ulMinPinLen          =  6
      ulTotalPublicMemory  =  7
      ulFreePublicMemory   =  8
      ulTotalPrivateMemory =  9
      ulFreePrivateMemory  =  -1
      hardwareVersion      =  01.02
      firmwareVersion      =  03.04
      utcTime              = ''
   })");

    // CKF_EC_F_P is set but does not appear in the expected flags.
    const CK_MECHANISM_INFO mechanism{256, 521, CKF_HW | CKF_SIGN | CKF_EC_F_P};
    EXPECT_EQ(get_mechanism_info(&mechanism).view(), R"(   {
      ulMinKeySize = 256
      ulMaxKeySize = 521
      flags        = CKF_HW + CKF_SIGN
   })");
}

TEST(Formatters, AcceptNullRecords)
{
    for (const TraceText& text :
         {get_info(nullptr), get_slot_info(nullptr), get_token_info(nullptr),
          get_session_info(nullptr), get_mechanism(nullptr), get_mechanism_info(nullptr)}) {
        EXPECT_EQ(text.view(), "");
    }
    // Unlike the records above, which give empty text, null arguments to C_Initialize are named as
    // such.
    EXPECT_EQ(get_initialize_args(nullptr).view(), "NULL_PTR");
}

std::string errorMessage(CK_RV rv)
{
    // Filled with '#' rather than zeros, so the terminator has to come from C_GetErrorMsg itself.
    std::vector<char> buffer(NRV_ERROR_MSG_SIZE, '#');
    EXPECT_EQ(C_GetErrorMsg(rv, buffer.data()), CKR_OK);
    return buffer.data();
}

TEST(GetErrorMsg, GivesWholeSentencesThatFitTheBuffer)
{
    int known = 0;
    // Runs through every number from 0, defined or not, and each must give a sentence. Texts that
    // begin with "CKR_" are counted, so a lost or added one changes the total.
    for (CK_RV rv = 0; rv <= CKR_FUNCTION_REJECTED; ++rv) {
        const std::string text = errorMessage(rv);
        EXPECT_TRUE(text.ends_with('.')) << text;
        known += text.starts_with("CKR_") ? 1 : 0;
    }
    EXPECT_EQ(known, 82);
    EXPECT_EQ(errorMessage(0x112), "Wrapped key length is out of range.");
    EXPECT_EQ(errorMessage(0x9).size(), 173U);
    // The low 32 bits are 0, so narrowing the code would report CKR_OK instead.
    EXPECT_EQ(errorMessage(0x100000000), "Unknown error.");
    EXPECT_EQ(C_GetErrorMsg(CKR_OK, nullptr), CKR_ARGUMENTS_BAD);
}

} // namespace
} // namespace torvik
