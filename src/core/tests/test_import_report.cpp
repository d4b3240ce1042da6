// The translated report of a settings import.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/dbexport.hpp"

namespace {

const i18n::Translations& english() {
    static const i18n::Translations t = i18n::load_translations("", "en-US");
    return t;
}

struct LabelCountCase {
    const char* name;
    std::size_t labels;
    const char* text;
};

void PrintTo(const LabelCountCase& c, std::ostream* os) { *os << c.name; }

class ImportReportLabels : public testing::TestWithParam<LabelCountCase> {};

// One label reads in the singular; every other count keeps the general text.
TEST_P(ImportReportLabels, CountReadsInItsForm) {
    core::dbexport::ImportReport report;
    report.settings = 3;
    report.labels = GetParam().labels;
    EXPECT_EQ(core::dbexport::import_report_text(report, english()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Counts, ImportReportLabels,
                         testing::Values(LabelCountCase{"zero", 0, "Imported 3 settings, 0 labels and 0 filters."},
                                         LabelCountCase{"one", 1, "Imported 3 settings, 1 label and 0 filters."},
                                         LabelCountCase{"two", 2, "Imported 3 settings, 2 labels and 0 filters."}),
                         [](const testing::TestParamInfo<LabelCountCase>& p) { return std::string(p.param.name); });

TEST(ImportReportText, NamesTheKeysNotApplied) {
    core::dbexport::ImportReport report;
    report.not_applied = {"webui.password_hash", "no.such"};
    report.filters = 2;
    EXPECT_EQ(core::dbexport::import_report_text(report, english()),
              "Imported 0 settings, 0 labels and 2 filters.\nNot applied (2): webui.password_hash, no.such");
}

TEST(ImportReportText, UsesTheGivenLanguage) {
    i18n::Translations translations = english();
    translations.texts["import_report"] = "{2}/{1}/{0}";
    core::dbexport::ImportReport report;
    report.settings = 7;
    EXPECT_EQ(core::dbexport::import_report_text(report, translations), "0/0/7");
}

}  // namespace
