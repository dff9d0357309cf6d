#pragma once
// One column's text on each row of a table, held as runs of rows that share a text. A
// chunk's root column is one symbol on tens of thousands of rows: kept as one run, it
// costs a compare a row and no memory a row, and "is it one symbol" is known without
// reading the rows again.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvexa::orva::decode {

class TextRuns {
public:
    using Text = std::optional<std::string_view>;  // none: the row has no text there
    struct Run {
        std::size_t rows;
        Text text;
    };

    // The next row's text: it joins the last run when that holds the same text.
    void push(const Text& t) { append(1, t); }
    // The next `rows` rows', all `t`.
    void append(std::size_t rows, const Text& t) {
        if (rows == 0) return;
        rows_ += rows;
        if (!runs_.empty() && same(runs_.back().text, t)) {
            runs_.back().rows += rows;
            return;
        }
        runs_.push_back({rows, t});
    }
    void clear() noexcept {
        runs_.clear();
        rows_ = 0;
    }

    std::size_t rows() const noexcept { return rows_; }
    std::span<const Run> runs() const noexcept { return runs_; }
    // Whether every row has one text, or every row none; true for no rows.
    bool uniform() const noexcept { return runs_.size() <= 1; }
    // The first row's text; none for no rows.
    Text front() const noexcept { return runs_.empty() ? Text{} : runs_.front().text; }

    // Whether two rows' texts are equal: both none, or the same bytes. A root symbol is a
    // few bytes, compared inline.
    static bool same(const Text& a, const Text& b) noexcept {
        if (!a || !b) return !a && !b;
        if (a->size() != b->size()) return false;
        constexpr std::size_t kShort = 16;
        if (a->size() > kShort) return *a == *b;
        for (std::size_t i = 0; i < a->size(); ++i)
            if ((*a)[i] != (*b)[i]) return false;
        return true;
    }

private:
    std::vector<Run> runs_;
    std::size_t rows_ = 0;
};

}  // namespace corvexa::orva::decode
