// The dual-conversion tuner's frequency plan. See spur_avoidance.h.
//
// Every value is an unsigned 32-bit Hz figure; differences that the plan reads as signed are
// converted explicitly (two's complement, as the hardware arithmetic this replaces). Divisions are
// guarded so that a plan filled with nonsense still ends, with a useless but harmless result.

#include "tuner/spur_avoidance.h"

namespace {

// Largest value a LONG holds. The scale divisors of FindSpur keep harmonic order x scaled
// frequency below it, and ChooseIf1 counts grid indices in LONGs.
constexpr ULONG LARGEST_SIGNED = 0x7FFFFFFF;

// Highest value of each divider field (registers 1 to 5).
constexpr ULONG N1_MAX = 0xFF;
constexpr ULONG K_LIMIT = 64;
constexpr ULONG N2_MAX = 0x7F;
constexpr ULONG R_LIMIT = 8192;

// The LO2 the synthesiser really produces is reported with a divisor of 8,191; the offset divisor
// keeps (reference / offset) x R within 32 bits.
constexpr ULONG LO2_REPORT_DIVISOR = 8191;
constexpr ULONG LO2_REPORT_OFFSET_BASE = 524287;

LONG FloorDivide(LONG Dividend, LONG Divisor) {
    LONG quotient = Dividend / Divisor;
    if ((Dividend % Divisor != 0) && ((Dividend < 0) != (Divisor < 0))) {
        quotient -= 1;
    }
    return quotient;
}

LONG CeilDivide(LONG Dividend, LONG Divisor) {
    LONG quotient = Dividend / Divisor;
    if ((Dividend % Divisor != 0) && ((Dividend < 0) == (Divisor < 0))) {
        quotient += 1;
    }
    return quotient;
}

ULONG Gcd(ULONG A, ULONG B) {
    while (B != 0) {
        ULONG rest = A % B;
        A = B;
        B = rest;
    }
    return A;
}

ULONG Larger(ULONG A, ULONG B) {
    return A > B ? A : B;
}

ULONG Magnitude(LONG Value) {
    return Value < 0 ? 0 - (ULONG)Value : (ULONG)Value;
}

// How far IF1 must move for the product of order difference (m - n) to leave its band. A product
// whose order difference is not positive does not move with IF1; it then counts as moving one Hz
// per Hz, which makes a narrow zone and lets the avoidance loop run into its other limits.
ULONG ProductMoveDivisor(ULONG M, ULONG N) {
    LONG difference = (LONG)(M - N);
    return difference > 0 ? (ULONG)difference : 1;
}

struct IndexInterval {
    LONG Lower;
    LONG Upper;
};

// Makes room at Index by moving the entries from there up by one place.
void OpenZoneSlot(SpurAvoidance* Plan, ULONG Index) {
    for (ULONG i = Plan->ZoneCount; i > Index; --i) {
        Plan->Zones[i] = Plan->Zones[i - 1];
    }
    Plan->ZoneCount += 1;
}

void CloseZoneSlot(SpurAvoidance* Plan, ULONG Index) {
    for (ULONG i = Index; i + 1 < Plan->ZoneCount; ++i) {
        Plan->Zones[i] = Plan->Zones[i + 1];
    }
    Plan->ZoneCount -= 1;
}

// Zones around the IF1 values at which an oscillator lands on a whole multiple of the reference:
// First is the lowest such IF1 worth looking at; the point itself stays free.
void InsertIntegerBoundaryZones(SpurAvoidance* Plan, ULONG First, ULONG Guard) {
    const ULONG half_width = Plan->If1FilterWidth / 2;
    const ULONG end = Plan->If1Centre + half_width + Guard;
    if (Plan->ReferenceFrequency == 0) {
        return;
    }
    for (ULONG m = First; m < end; m += Plan->ReferenceFrequency) {
        InsertExclusionZone(Plan, m - Guard, m - 1);
        InsertExclusionZone(Plan, m + 1, m + Guard);
        if (m + Plan->ReferenceFrequency < m) {
            break;  // the next boundary lies beyond 32 bits
        }
    }
}

// Splits Frequency into an integer multiple of the reference and a fraction in 1/Denominator
// steps of it, rounding to the nearest Step first. A fraction that rounds up to a whole reference
// period carries into the integer part.
void SplitDivider(const SpurAvoidance* Plan, ULONG Frequency, ULONG Step, ULONG Denominator,
                  ULONG* Integer, ULONG* Fraction) {
    const ULONG reference = Plan->ReferenceFrequency;
    const ULONG steps_per_reference = reference / Step;
    ULONG integer = Frequency / reference;
    ULONG steps = ((Frequency % reference) + Step / 2) / Step;
    ULONG fraction = (Denominator * steps + steps_per_reference / 2) / steps_per_reference;
    if (fraction >= Denominator) {
        integer += 1;
        fraction -= Denominator;
    }
    *Integer = integer;
    *Fraction = fraction;
}

// Moves IF1 away from mixing spurs: zones the current IF1, chooses the next one and moves both
// oscillators by the difference, for as long as the channel fits the filter. When a spur remains,
// the first plan is restored: it sits where the target put it, and the moved ones are no better.
void AvoidSpurs(SpurAvoidance* Plan) {
    ULONG below = 0;
    ULONG above = 0;
    Plan->SpurFound = FindSpur(Plan, &below, &above) ? 1 : 0;
    if (Plan->SpurFound == 0) {
        return;
    }
    const ULONG first_lo1 = Plan->Lo1Frequency;
    const ULONG first_lo2 = Plan->Lo2Frequency;
    ULONG current = Plan->Lo1Frequency - Plan->RfFrequency;
    for (ULONG pass = 0; pass < TUNER_MAX_AVOIDANCE_PASSES; ++pass) {
        if (!InsertExclusionZone(Plan, current - below, current + above)) {
            break;  // no room for another zone: keep the first plan
        }
        const ULONG next = ChooseIf1(Plan);
        if (next == current) {
            break;  // nowhere else to go
        }
        Plan->Lo1Frequency += next - current;
        Plan->Lo2Frequency += next - current;
        current = next;
        const ULONG offset = Magnitude((LONG)(current - Plan->If1Centre));
        if (Plan->ChannelBandwidth > Plan->If1FilterWidth ||
            offset > (Plan->If1FilterWidth - Plan->ChannelBandwidth) / 2) {
            break;  // the channel no longer fits inside the IF1 filter
        }
        Plan->SpurFound = FindSpur(Plan, &below, &above) ? 1 : 0;
        if (Plan->SpurFound == 0) {
            return;
        }
    }
    Plan->Lo1Frequency = first_lo1;
    Plan->Lo2Frequency = first_lo2;
}

}  // namespace

ULONG RoundToGrid(const SpurAvoidance* Plan, ULONG Value, ULONG Step) {
    const ULONG reference = Plan->ReferenceFrequency;
    if (reference == 0 || Step == 0) {
        return Value;
    }
    return reference * (Value / reference) + Step * (((Value % reference) + Step / 2) / Step);
}

BOOLEAN InsertExclusionZone(SpurAvoidance* Plan, ULONG Low, ULONG High) {
    const ULONG half_width = Plan->If1FilterWidth / 2;
    if (Low > High || High <= Plan->If1Centre - half_width || Low >= Plan->If1Centre + half_width) {
        return TRUE;
    }
    ExclusionZone* zones = Plan->Zones;
    for (ULONG i = 0; i < Plan->ZoneCount; ++i) {
        if (zones[i].Low > High) {
            // Wholly below entry i.
            if (Plan->ZoneCount == TUNER_MAX_ZONES) {
                return FALSE;
            }
            OpenZoneSlot(Plan, i);
            zones[i] = ExclusionZone{Low, High};
            return TRUE;
        }
        if (zones[i].High >= High) {
            // Ends inside entry i.
            if (zones[i].Low > Low) {
                zones[i].Low = Low;
            }
            return TRUE;
        }
        if (zones[i].High >= Low) {
            // Overlaps or touches entry i and reaches beyond it: grow it and absorb the entries it
            // now overlaps. One that merely touches the grown entry stays separate.
            zones[i].High = High;
            if (zones[i].Low > Low) {
                zones[i].Low = Low;
            }
            while (i + 1 < Plan->ZoneCount && zones[i + 1].Low < zones[i].High) {
                zones[i].High = Larger(zones[i].High, zones[i + 1].High);
                CloseZoneSlot(Plan, i + 1);
            }
            return TRUE;
        }
    }
    if (Plan->ZoneCount == TUNER_MAX_ZONES) {
        return FALSE;
    }
    zones[Plan->ZoneCount] = ExclusionZone{Low, High};
    Plan->ZoneCount += 1;
    return TRUE;
}

ULONG ChooseIf1(const SpurAvoidance* Plan) {
    const ULONG target = Plan->If1Target;
    const ULONG step = Larger(Plan->Lo1Step, Plan->Lo2Step);
    if (Plan->ZoneCount == 0 || step == 0 || step > LARGEST_SIGNED) {
        return target;
    }
    const ULONG centre = Plan->If1Centre;

    // The candidate grid point nearest the centre.
    ULONG nearest;
    if (centre + step / 2 > target) {
        nearest = target + step * ((centre + step / 2 - target) / step);
    } else {
        nearest = target - step * ((target - centre + step / 2) / step);
    }

    // Zones as intervals of grid indices relative to that point, merged where no candidate lies
    // between them.
    IndexInterval intervals[TUNER_MAX_ZONES];
    ULONG interval_count = 0;
    bool target_inside = false;
    bool nearest_inside = false;
    for (ULONG i = 0; i < Plan->ZoneCount; ++i) {
        const ExclusionZone& zone = Plan->Zones[i];
        const LONG lower = FloorDivide((LONG)(zone.Low - nearest), (LONG)step);
        const LONG upper = CeilDivide((LONG)(zone.High - nearest), (LONG)step);
        if (zone.Low < target && target < zone.High) {
            target_inside = true;
        }
        if (lower < 0 && upper > 0) {
            nearest_inside = true;
        }
        if (interval_count > 0 && lower < intervals[interval_count - 1].Upper) {
            intervals[interval_count - 1].Upper = upper;
        } else {
            intervals[interval_count] = IndexInterval{lower, upper};
            interval_count += 1;
        }
    }
    if (!target_inside) {
        return target;
    }
    if (!nearest_inside) {
        return nearest;
    }

    // The free candidate at a zone edge nearest to the centre's grid point; walking the edges from
    // the top, an equally near lower edge wins.
    LONG choice = intervals[interval_count - 1].Upper;
    bool first = true;
    for (ULONG i = interval_count; i > 0; --i) {
        const LONG edges[2] = {intervals[i - 1].Upper, intervals[i - 1].Lower};
        for (LONG edge : edges) {
            if (first) {
                first = false;
                continue;
            }
            if (Magnitude(edge) > Magnitude(choice)) {
                return nearest + (ULONG)choice * step;
            }
            choice = edge;
        }
    }
    return nearest + (ULONG)choice * step;
}

BOOLEAN FindSpur(const SpurAvoidance* Plan, ULONG* Below, ULONG* Above) {
    const ULONG lo1 = Plan->Lo1Frequency;
    const ULONG lo2 = Plan->Lo2Frequency;
    const ULONG max_order = Plan->MaxHarmonic;
    const ULONG hi = Plan->If2Frequency + Plan->ChannelBandwidth / 2;
    const ULONG lo = hi - Plan->ChannelBandwidth;
    const ULONG zero = Plan->ZeroSpurWindow / 2;
    if (max_order == 0 || (LONG)(lo1 - lo2) <= 0) {
        return FALSE;  // no product to search, or no conversion to speak of
    }

    const ULONG scale_min = lo1 / (LARGEST_SIGNED / max_order) + 1;
    const ULONG common = Gcd(lo1, lo2);
    const ULONG scale_hi = Larger(Gcd(common, hi), scale_min);
    const ULONG scale_lo = Larger(Gcd(common, lo), scale_min);
    const ULONG scale_zero = Larger(Gcd(common, zero), scale_min);
    const ULONG lo2_hi = lo2 / scale_hi;
    const ULONG lo2_lo = lo2 / scale_lo;
    const ULONG lo2_zero = lo2 / scale_zero;
    if (lo2_hi == 0 || lo2_lo == 0 || lo2_zero == 0) {
        return FALSE;
    }

    // The first LO1 order whose products can come within hi of an LO2 harmonic.
    const LONG first = CeilDivide((LONG)(lo2 - hi), (LONG)(lo1 - lo2));
    if ((ULONG)first > max_order) {
        return FALSE;
    }
    for (ULONG n = (ULONG)first; n <= max_order; ++n) {
        const ULONG n_lo1_hi = n * (lo1 / scale_hi);
        const ULONG m1 = (n_lo1_hi - hi / scale_hi) / lo2_hi;
        const ULONG m2 = (n_lo1_hi + hi / scale_hi) / lo2_hi;
        if (m1 >= max_order) {
            return FALSE;
        }
        if (m1 == m2) {
            continue;  // no LO2 harmonic within hi of n * LO1
        }

        // A product inside the channel, [lo, hi).
        const ULONG n_lo1_lo = n * (lo1 / scale_lo);
        const ULONG m_a = (n_lo1_lo - lo / scale_lo) / lo2_lo;
        if (m_a != m1) {
            const ULONG spur = n * lo1 - m_a * lo2;
            const ULONG divisor = ProductMoveDivisor(m_a, n);
            *Below = (hi - spur) / divisor + 1;
            *Above = (spur - lo) / divisor + 1;
            return TRUE;
        }

        // A product near 0 Hz, [-zero, zero).
        const ULONG n_lo1_zero = n * (lo1 / scale_zero);
        const ULONG m_z = (n_lo1_zero + zero / scale_zero) / lo2_zero;
        const ULONG m_z2 = (n_lo1_zero - zero / scale_zero) / lo2_zero;
        if (m_z != m_z2) {
            const ULONG spur = n * lo1 - m_z * lo2;
            const ULONG divisor = ProductMoveDivisor(m_z, n);
            *Below = (zero - spur) / divisor + 1;
            *Above = (spur + zero) / divisor + 1;
            return TRUE;
        }

        // A product in the channel's mirror image, [-hi, -lo).
        const ULONG m_b = (n_lo1_lo + lo / scale_lo) / lo2_lo;
        if (m2 != m_b) {
            const ULONG spur = n * lo1 - m2 * lo2;
            const ULONG divisor = ProductMoveDivisor(m2, n);
            *Below = (0 - spur - lo) / divisor + 1;
            *Above = (hi + spur) / divisor + 1;
            return TRUE;
        }
    }
    return FALSE;
}

ULONG TunerBandCode(const ULONG* BandEdges, ULONG Rf) {
    for (ULONG j = 0; j < TUNER_BAND_EDGE_COUNT; ++j) {
        if (BandEdges[j] >= Rf) {
            return 11 - j;
        }
    }
    return 1;
}

BOOLEAN PlanDualConversion(SpurAvoidance* Plan, const ULONG* BandEdges, ULONG Rf, ULONG If1Nominal,
                           ULONG If2, ULONG Bandwidth, DualConversionWords* Words) {
    const ULONG reference = Plan->ReferenceFrequency;
    const ULONG lo1_step = Plan->Lo1Step;
    const ULONG lo2_step = Plan->Lo2Step;
    const ULONG centre = Plan->If1Centre;
    const ULONG half_width = Plan->If1FilterWidth / 2;
    if (reference == 0 || lo1_step == 0 || lo2_step == 0 || lo1_step > reference ||
        lo2_step > reference) {
        return FALSE;
    }

    Words->Band = TunerBandCode(BandEdges, Rf);

    Plan->If2Frequency = If2;
    Plan->ChannelBandwidth = Bandwidth;
    Plan->RfFrequency = Rf;
    Plan->If1Target = RoundToGrid(Plan, Rf + If1Nominal, lo1_step) - Rf;

    // Zones around the IF1 values that put LO1 (= rf + IF1) or LO2 (= IF1 - if2) on a whole
    // multiple of the reference, where a fractional synthesiser makes its spurs.
    Plan->ZoneCount = 0;
    InsertIntegerBoundaryZones(Plan, reference * ((Rf + centre - half_width) / reference) - Rf,
                               Plan->Lo1IntegerGuard);
    InsertIntegerBoundaryZones(Plan, reference * ((centre - If2 - half_width) / reference) + If2,
                               Plan->Lo2IntegerGuard);

    const ULONG if1 = ChooseIf1(Plan);
    Plan->Lo1Frequency = RoundToGrid(Plan, Rf + if1, lo1_step);
    Plan->Lo2Frequency = RoundToGrid(Plan, Plan->Lo1Frequency - Rf - If2, lo2_step);
    AvoidSpurs(Plan);

    // Divider words. LO2 is derived again from the final LO1, so that LO1 - LO2 stays on rf + if2
    // within one LO2 step.
    SplitDivider(Plan, Plan->Lo1Frequency, lo1_step, K_LIMIT, &Words->N1, &Words->K);
    Plan->Lo1Frequency = Words->N1 * reference + Words->K * (reference / K_LIMIT);
    const ULONG lo2 = RoundToGrid(Plan, Plan->Lo1Frequency - Rf - If2, lo2_step);
    SplitDivider(Plan, lo2, lo2_step, R_LIMIT, &Words->N2, &Words->R);

    // The LO2 the synthesiser really produces, for the result only.
    const ULONG offset = reference / LO2_REPORT_OFFSET_BASE + 1;
    Plan->Lo2Frequency =
        Words->N2 * reference + offset * ((reference / offset) * Words->R / LO2_REPORT_DIVISOR);

    return Words->N1 <= N1_MAX && Words->N2 <= N2_MAX;
}

const SpurAvoidance TUNER_INITIAL_PLAN = {
    16000000,    // ReferenceFrequency
    475000000,   // RfFrequency
    1871000000,  // Lo1Frequency: 116 x 16 MHz + 60 x 250 kHz
    1220000000,  // If1Centre, until the calibration measures it
    1220000000,  // If1Target
    20000000,    // If1FilterWidth
    1176250000,  // Lo2Frequency: 73 x 16 MHz + 4,224/8,192 x 16 MHz
    43750000,    // If2Frequency
    6750000,     // ChannelBandwidth
    250000,      // Lo1Step
    50000,       // Lo2Step
    999999,      // Lo1IntegerGuard
    99999,       // Lo2IntegerGuard
    3000000,     // ZeroSpurWindow
    11,          // MaxHarmonic
    0,           // SpurFound
    0,           // ZoneCount
    {},          // Zones
};

const ULONG TUNER_BAND_EDGES[TUNER_BAND_EDGE_COUNT] = {
    95000000,   // band 11
    180000000,  // band 10
    260000000,  // band 9
    335000000,  // band 8
    425000000,  // band 7
    490000000,  // band 6
    570000000,  // band 5
    645000000,  // band 4
    730000000,  // band 3
    810000000,  // band 2; band 1 above
};
