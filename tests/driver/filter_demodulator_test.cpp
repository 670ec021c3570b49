// The demodulator node's transmission parameters through the filter: the start defaults, setters
// that retune without programming their value, the values refused, a set of the stored value that
// sends nothing, the FEC types, and the symbol rate that answers the bandwidth.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/driver/tuning_fixture.h"

namespace vesk::test {
namespace {

class FilterDemodulatorTest : public TuningTest {
  protected:
    ULONG Get(ULONG id) { return GetNode(KSPROPSETID_BdaDigitalDemodulator, id, DEMODULATOR_NODE); }
    NTSTATUS Set(ULONG id, LONG value) {
        return SetNode(KSPROPSETID_BdaDigitalDemodulator, id, DEMODULATOR_NODE,
                       static_cast<ULONG>(value));
    }
    // The values the tune wrote to the registers that carry the transmission parameters
    // (constellation, code rates and hierarchy in 0x0000 and 0x00B5, mode and guard in 0x0005).
    std::vector<Bytes> ParameterWrites() {
        std::vector<Bytes> writes;
        for (const Bytes& packet : Commands()) {
            if (packet.size() == 6 && packet[0] == 0x03 && packet[1] != 0xC0) {
                const uint16_t reg = uint16_t(packet[2] << 8 | packet[3]);
                if (reg == 0x0000 || reg == 0x00B5 || reg == 0x0005) writes.push_back(packet);
            }
        }
        return writes;
    }
};

// What Start leaves, as a graph reads it.
TEST_F(FilterDemodulatorTest, StartDefaults) {
    Start();
    EXPECT_EQ(Get(KSPROPERTY_BDA_MODULATION_TYPE), ULONG(BDA_MOD_64QAM));
    EXPECT_EQ(Get(KSPROPERTY_BDA_INNER_FEC_TYPE), ULONG(BDA_FEC_VITERBI));
    EXPECT_EQ(Get(KSPROPERTY_BDA_OUTER_FEC_TYPE), ULONG(BDA_FEC_VITERBI));
    EXPECT_EQ(Get(KSPROPERTY_BDA_INNER_FEC_RATE), ULONG(BDA_BCC_RATE_2_3));
    EXPECT_EQ(Get(KSPROPERTY_BDA_OUTER_FEC_RATE), ULONG(BDA_BCC_RATE_NOT_SET));
    EXPECT_EQ(Get(KSPROPERTY_BDA_GUARD_INTERVAL), ULONG(BDA_GUARD_1_32));
    EXPECT_EQ(Get(KSPROPERTY_BDA_TRANSMISSION_MODE), ULONG(BDA_XMIT_MODE_8K));
    EXPECT_EQ(Get(KSPROPERTY_BDA_SPECTRAL_INVERSION), ULONG(BDA_SPECTRAL_INVERSION_NORMAL));
    EXPECT_EQ(Get(KSPROPERTY_BDA_SYMBOL_RATE), 8u);
    EXPECT_TRUE(Commands().empty());
}

// Each setter with a new value stores it and retunes; the tune searches every parameter and
// programs what it found, so every retune writes the same parameter registers whatever was set,
// and the last channel shows the multiplex, not the value set.
TEST_F(FilterDemodulatorTest, NewValueRetunesWithoutProgrammingIt) {
    struct Case {
        ULONG id;
        LONG value;
    };
    const Case cases[] = {
        {KSPROPERTY_BDA_MODULATION_TYPE, BDA_MOD_QPSK},
        {KSPROPERTY_BDA_INNER_FEC_RATE, BDA_BCC_RATE_7_8},
        {KSPROPERTY_BDA_OUTER_FEC_RATE, BDA_BCC_RATE_3_4},
        {KSPROPERTY_BDA_GUARD_INTERVAL, 0},
        {KSPROPERTY_BDA_GUARD_INTERVAL, 99},
        {KSPROPERTY_BDA_TRANSMISSION_MODE, BDA_XMIT_MODE_2K},
        {KSPROPERTY_BDA_SPECTRAL_INVERSION, BDA_SPECTRAL_INVERSION_INVERTED},
    };
    Start();
    ASSERT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
    const ChannelSettings found = Context()->LastChannel;
    ASSERT_GE(found.Constellation, 0) << "the multiplex locks";
    std::vector<Bytes> reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "item " << c.id << " = " << c.value);
        rig_->ClearTraffic();
        Context()->LastChannel = {};
        EXPECT_EQ(Set(c.id, c.value), STATUS_SUCCESS);
        EXPECT_EQ(Get(c.id), ULONG(c.value));
        EXPECT_TRUE(SearchStarted());
        EXPECT_EQ(std::memcmp(&Context()->LastChannel, &found, sizeof(found)), 0);
        if (reference.empty()) {
            reference = ParameterWrites();
        } else {
            EXPECT_EQ(ParameterWrites(), reference);
        }
    }
}

// The stored value again: success, nothing sent. Values outside a setter's list: refused, the
// stored value kept, nothing sent. The FEC types take Viterbi alone and store nothing.
TEST_F(FilterDemodulatorTest, SameValueAndRefusedValuesSendNothing) {
    struct Case {
        ULONG id;
        LONG value;
        NTSTATUS status;
        LONG stored;
    };
    const Case cases[] = {
        {KSPROPERTY_BDA_MODULATION_TYPE, BDA_MOD_64QAM, STATUS_SUCCESS, BDA_MOD_64QAM},
        {KSPROPERTY_BDA_MODULATION_TYPE, BDA_MOD_32QAM, STATUS_INVALID_PARAMETER, BDA_MOD_64QAM},
        {KSPROPERTY_BDA_MODULATION_TYPE, -1, STATUS_INVALID_PARAMETER, BDA_MOD_64QAM},
        {KSPROPERTY_BDA_INNER_FEC_RATE, BDA_BCC_RATE_2_3, STATUS_SUCCESS, BDA_BCC_RATE_2_3},
        {KSPROPERTY_BDA_INNER_FEC_RATE, BDA_BCC_RATE_3_5, STATUS_INVALID_PARAMETER,
         BDA_BCC_RATE_2_3},
        {KSPROPERTY_BDA_OUTER_FEC_RATE, BDA_BCC_RATE_NOT_SET, STATUS_INVALID_PARAMETER,
         BDA_BCC_RATE_NOT_SET},
        {KSPROPERTY_BDA_OUTER_FEC_RATE, BDA_BCC_RATE_5_11, STATUS_INVALID_PARAMETER,
         BDA_BCC_RATE_NOT_SET},
        {KSPROPERTY_BDA_GUARD_INTERVAL, BDA_GUARD_1_32, STATUS_SUCCESS, BDA_GUARD_1_32},
        {KSPROPERTY_BDA_TRANSMISSION_MODE, BDA_XMIT_MODE_8K, STATUS_SUCCESS, BDA_XMIT_MODE_8K},
        {KSPROPERTY_BDA_SPECTRAL_INVERSION, BDA_SPECTRAL_INVERSION_NORMAL, STATUS_SUCCESS,
         BDA_SPECTRAL_INVERSION_NORMAL},
        {KSPROPERTY_BDA_INNER_FEC_TYPE, BDA_FEC_VITERBI, STATUS_SUCCESS, BDA_FEC_VITERBI},
        {KSPROPERTY_BDA_INNER_FEC_TYPE, BDA_FEC_RS_204_188, STATUS_INVALID_PARAMETER,
         BDA_FEC_VITERBI},
        {KSPROPERTY_BDA_OUTER_FEC_TYPE, BDA_FEC_RS_204_188, STATUS_INVALID_PARAMETER,
         BDA_FEC_VITERBI},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "item " << c.id << " = " << c.value);
        EXPECT_EQ(Set(c.id, c.value), c.status);
        EXPECT_EQ(Get(c.id), ULONG(c.stored));
        EXPECT_TRUE(Commands().empty());
    }
}

// The outer code rate starts "not set", which its setter refuses: once changed, it cannot go
// back.
TEST_F(FilterDemodulatorTest, OuterRateCannotReturnToNotSet) {
    Start();
    EXPECT_EQ(Set(KSPROPERTY_BDA_OUTER_FEC_RATE, BDA_BCC_RATE_3_4), STATUS_SUCCESS);
    EXPECT_TRUE(SearchStarted());
    rig_->ClearTraffic();
    EXPECT_EQ(Set(KSPROPERTY_BDA_OUTER_FEC_RATE, BDA_BCC_RATE_NOT_SET), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Get(KSPROPERTY_BDA_OUTER_FEC_RATE), ULONG(BDA_BCC_RATE_3_4));
    EXPECT_TRUE(Commands().empty());
}

// The symbol rate reads the channel bandwidth in MHz; a set of any value succeeds and changes
// nothing.
TEST_F(FilterDemodulatorTest, SymbolRateIsTheBandwidth) {
    Start();
    ASSERT_EQ(SetBandwidth(7), STATUS_SUCCESS);
    rig_->ClearTraffic();
    for (LONG value : {0, 7, 6900, -1}) {
        EXPECT_EQ(Set(KSPROPERTY_BDA_SYMBOL_RATE, value), STATUS_SUCCESS);
    }
    EXPECT_EQ(Get(KSPROPERTY_BDA_SYMBOL_RATE), 7u);
    EXPECT_EQ(Context()->Bandwidth, 7u);
    EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace vesk::test
