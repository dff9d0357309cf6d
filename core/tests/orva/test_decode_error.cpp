#include <gtest/gtest.h>

#include "corvexa/orva/decode/error.hpp"

using namespace corvexa;
using orva::decode::DecodeError;

TEST(DecodeError, DisplayTexts) {
    struct Case { DecodeError e; std::string text; };
    const Case cases[] = {
        {{DecodeError::TypeMismatch{3, "Number", "Text"}}, "column 3: expected Number, got Text"},
        {{DecodeError::ColumnTypeMismatch{"bid", 2, 7, "Price", "Unset"}},
         "column `bid` (index 2, row 7): expected Price, got Unset"},
        {{DecodeError::MissingCell{2}}, "column 2: missing cell"},
        {{DecodeError::MissingRequiredHeader{"ms_of_day", 5, "date,bid,ask"}},
         "required column `ms_of_day` missing from 5-row DataTable; available headers: date,bid,ask"},
        {{DecodeError::ChunkHeaderDrift{3, "a,b", "a,c"}},
         "chunk 3 headers drifted from first-chunk schema; first: [a,b]; chunk: [a,c]"},
        {{DecodeError::InvalidDate{"2024-13-01"}}, "invalid date text \"2024-13-01\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {{DecodeError::InvalidDate{"a\"b\\"}}, "invalid date text \"a\\\"b\\\\\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {{DecodeError::InvalidTime{"25:00"}}, "invalid time text \"25:00\" (expected HH:MM:SS)"},
        {{DecodeError::UnknownEnumVariant{"right", "X"}}, "unknown enum variant \"X\" on field `right`"},
        {{DecodeError::InvalidPriceType{-4}}, "invalid price_type -4 (expected 0..=19)"},
        {{DecodeError::NumericOverflow{"2147483648"}}, "integer overflow: int64 2147483648 does not fit i32"},
        {{DecodeError::TimestampOutOfRange{4133980800000}},
         "timestamp epoch_ms 4133980800000 is outside the supported 1900..=2100 conversion window"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(DecodeError, DebugIsStructural) {
    EXPECT_EQ((DecodeError{DecodeError::MissingCell{4}}.debug()), "MissingCell { column: 4 }");
    EXPECT_EQ((DecodeError{DecodeError::UnknownEnumVariant{"right", "X"}}.debug()),
              "UnknownEnumVariant { field: \"right\", raw: \"X\" }");
}

TEST(DecodeError, ConvertsToCodecKeepingItselfAsSource) {
    const Error e = Error::from(DecodeError{DecodeError::MissingCell{2}});
    EXPECT_EQ(e.display(), "decode failed (codec: column 2: missing cell): column 2: missing cell");
    const auto* d = e.get_if<Error::Decode>();
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->source, nullptr);
    EXPECT_EQ(d->source->display(), "column 2: missing cell");

    const DecodeError* back = orva::decode::decode_error_of(e);
    ASSERT_NE(back, nullptr);
    const auto* cell = std::get_if<DecodeError::MissingCell>(&back->v);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->column, 2u);

    EXPECT_EQ(orva::decode::decode_error_of(Error::decode_codec("bad")), nullptr);  // no source
    EXPECT_EQ(orva::decode::decode_error_of(Error::timeout(1)), nullptr);
}
