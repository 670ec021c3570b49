// The kernel's run-time library: counted strings, conversion from the ANSI code page, the bounded
// formatter and the memory helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ntddk.h"
#include "ntstrsafe.h"
#include "platform/kernel/pool.h"
#include "platform/machine.h"

namespace {

using ::testing::IsEmpty;

// Checks string, formatting and memory routines by comparing exact lengths, bytes and status
// codes. Most tests work on buffers of their own and need no set-up. Conversion can allocate from
// the kernel pool, so its test runs in a fixture that holds a Machine, counts the pool blocks
// still out and shuts the machine down afterwards. The converted string is freed before that
// shutdown.
TEST(RtlStringTest, InitCountsBytesWithoutTheZero) {
    UNICODE_STRING wide;
    RtlInitUnicodeString(&wide, u"Vesk");
    EXPECT_EQ(wide.Length, 8);
    EXPECT_EQ(wide.MaximumLength, 10);
    RtlInitUnicodeString(&wide, nullptr);
    EXPECT_EQ(wide.Length, 0);
    EXPECT_EQ(wide.MaximumLength, 0);
    EXPECT_EQ(wide.Buffer, nullptr);

    // A text longer than a counted string holds is cut to fit, zero included.
    std::u16string huge(40000, u'x');
    // 40000 units would take 80000 bytes, more than the 16-bit lengths can hold. The largest even
    // maximum is 0xFFFE, which leaves 0xFFFC bytes, or 32766 characters, before the zero.
    RtlInitUnicodeString(&wide, huge.c_str());
    EXPECT_EQ(wide.Length, 0xFFFC);
    EXPECT_EQ(wide.MaximumLength, 0xFFFE);

    ANSI_STRING narrow;
    RtlInitAnsiString(&narrow, "Vesk");
    EXPECT_EQ(narrow.Length, 4);
    EXPECT_EQ(narrow.MaximumLength, 5);
}

TEST(RtlStringTest, ComparesWithOrWithoutCase) {
    UNICODE_STRING a;
    UNICODE_STRING b;
    UNICODE_STRING c;
    RtlInitUnicodeString(&a, u"Capabilities\u00e9");
    RtlInitUnicodeString(&b, u"CAPABILITIES\u00c9");
    RtlInitUnicodeString(&c, u"Capabilitie");
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &a, FALSE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &c, TRUE));
}

TEST(RtlFormatTest, AlwaysTerminatesAndSaysWhenItCut) {
    char text[42];
    EXPECT_EQ(RtlStringCbPrintfA(text, sizeof(text), "{%04X%04X-%04X-%04X-%04X-%04X%04X%04X}",
                                 0x1234, 0x5678, 0x4131, 0x4232, 0, 0, 0, 0),
              STATUS_SUCCESS);
    EXPECT_STREQ(text, "{12345678-4131-4232-0000-000000000000}");

    char small[8];
    std::memset(small, '#', sizeof(small));
    EXPECT_EQ(RtlStringCbPrintfA(small, sizeof(small), "%s", "0123456789"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "0123456");
    // Eight digits and the zero need nine bytes and are cut; seven digits fill the eight bytes
    // exactly and succeed.
    EXPECT_EQ(RtlStringCbPrintfA(small, sizeof(small), "%d", 12345678), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(RtlStringCbPrintfA(small, sizeof(small), "%d", 1234567), STATUS_SUCCESS);

    small[0] = '#';
    EXPECT_EQ(RtlStringCbPrintfA(small, 0, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(small[0], '#') << "a zero-size destination is not touched";
}

TEST(RtlMemoryTest, MovesFillsAndCompares) {
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Bytes 2 to 4 are both read and written. A simple front-to-back copy would reread its own
    // output and store 1, 2, 1, 2, 1 from index 2.
    RtlMoveMemory(bytes + 2, bytes, 5);  // overlapping
    EXPECT_THAT(bytes, ::testing::ElementsAre(1, 2, 1, 2, 3, 4, 5, 8));
    // The length comes before the fill byte, the reverse of memset.
    RtlFillMemory(bytes, 3, 0xAB);
    RtlZeroMemory(bytes + 6, 2);
    EXPECT_THAT(bytes, ::testing::ElementsAre(0xAB, 0xAB, 0xAB, 2, 3, 4, 0, 0));
    uint8_t copy[8];
    RtlCopyMemory(copy, bytes, sizeof(copy));
    EXPECT_EQ(RtlCompareMemory(copy, bytes, sizeof(copy)), 8u);
    copy[5] = 0;
    // The number of bytes that match before the first difference.
    EXPECT_EQ(RtlCompareMemory(copy, bytes, sizeof(copy)), 5u);
    EXPECT_EQ(RtlCompareMemory(copy, bytes, 0), 0u);
}

class RtlConversionTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_THAT(machine_.ShutDown(), IsEmpty()); }
    platform::Machine machine_;
};

TEST_F(RtlConversionTest, ConvertsTheAnsiCodePageIntoPoolOrTheCallersBuffer) {
    // In Windows-1252, 0x80 is U+20AC and 0x9F is U+0178, so widening each byte unchanged would
    // fail here.
    const char source[] = "A\x80\xE9\x9F";
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, source);
    UNICODE_STRING converted;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&converted, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(converted.Length, 8);
    EXPECT_EQ(converted.MaximumLength, 10);
    // Five units are compared so that the closing zero, which Length leaves out, is checked too.
    EXPECT_EQ(std::u16string_view(converted.Buffer, 5),
              std::u16string_view(u"A\u20ac\u00e9\u0178\0", 5));
    EXPECT_EQ(machine_.GetPool().OutstandingBlocks(), 1u);
    RtlFreeUnicodeString(&converted);
    EXPECT_EQ(converted.Buffer, nullptr);
    EXPECT_EQ(machine_.GetPool().OutstandingBlocks(), 0u);

    WCHAR room[5];
    UNICODE_STRING fits{0, sizeof(room), room};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&fits, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(fits.Length, 8);
    EXPECT_EQ(room[4], 0);

    WCHAR tight[4];
    // Eight bytes hold the four characters but not their zero, and that counts as an overflow.
    UNICODE_STRING no_room_for_zero{0, sizeof(tight), tight};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&no_room_for_zero, &ansi, FALSE),
              STATUS_BUFFER_OVERFLOW);

    // Makes the allocation of the next conversion fail; the call must then report an error and
    // leave no buffer pointer.
    machine_.GetPool().FailAllocation(1);
    UNICODE_STRING failed{};
    EXPECT_FALSE(NT_SUCCESS(RtlAnsiStringToUnicodeString(&failed, &ansi, TRUE)));
    EXPECT_EQ(failed.Buffer, nullptr);
}

}  // namespace
