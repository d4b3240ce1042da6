// The translated report of a settings import.
#include <gtest/gtest.h>

#include "core/dbexport.hpp"

namespace {

const i18n::Translations& english() {
    static const i18n::Translations t = i18n::load_translations("", "en-US");
    return t;
}

TEST(ImportReportText, CountsOnly) {
    core::dbexport::ImportReport report;
    report.settings = 3;
    report.labels = 1;
    EXPECT_EQ(core::dbexport::import_report_text(report, english()), "Imported 3 settings, 1 labels and 0 filters.");
}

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
