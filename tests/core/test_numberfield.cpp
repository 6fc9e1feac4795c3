#include "dummies/numberfield.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* text;
    int value; // what a handler reads, within 0..9999
};

class ReadFieldValue : public ::testing::TestWithParam<Case> {};

TEST_P(ReadFieldValue, GivesTheClampedNumberOrZero) {
    EXPECT_EQ(morlaken::readFieldValue(GetParam().text, 0, 9999), GetParam().value)
        << "text: \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    EveryShapeOfText, ReadFieldValue,
    ::testing::Values(
        // plain decimal
        Case{"0", 0}, Case{"7", 7}, Case{"007", 7}, Case{"1234", 1234}, Case{"9999", 9999},
        // leading blanks and one sign
        Case{"  12", 12}, Case{" 3", 3}, Case{"+5", 5}, Case{" -3", 0}, Case{"-0", 0},
        // out of range is brought to the nearer bound
        Case{"-3", 0}, Case{"10000", 9999}, Case{"99999999999999999999999", 9999},
        Case{"-99999999999999999999999", 0},
        // hexadecimal behind $, x or 0x
        Case{"$FF", 255}, Case{"$fff", 4095}, Case{"$FFFF", 9999}, Case{"x10", 16}, Case{"X1a", 26},
        Case{"0x1F", 31}, Case{"0X10", 16}, Case{"-$10", 0}, Case{"+$A", 10},
        // no number at all reads as 0
        Case{"", 0}, Case{"-", 0}, Case{"+", 0}, Case{"$", 0}, Case{"x", 0}, Case{"0x", 0},
        Case{",", 0}, Case{".", 0}, Case{"1,5", 0}, Case{"1.5", 0}, Case{"abc", 0}, Case{"12a", 0},
        Case{"12 ", 0}, Case{"--1", 0}, Case{"+-1", 0}, Case{"1 2", 0}, Case{"$G", 0},
        Case{"0x-1", 0},
        // a tab, a line feed or a no-break space is no blank
        Case{"\t5", 0}, Case{"\n5", 0},
        Case{"\xc2\xa0"
             "5",
             0},
        Case{" \t5", 0}));

TEST(ParseFieldNumber, KeepsTheSignAndRejectsNonNumbers) {
    EXPECT_EQ(morlaken::parseFieldNumber("-3"), -3);
    EXPECT_EQ(morlaken::parseFieldNumber("12000"), 12000);
    EXPECT_EQ(morlaken::parseFieldNumber("$10"), 16);
    EXPECT_FALSE(morlaken::parseFieldNumber("abc"));
    EXPECT_FALSE(morlaken::parseFieldNumber(""));
    EXPECT_FALSE(morlaken::parseFieldNumber("-"));
}

} // namespace
