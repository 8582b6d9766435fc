// A test suite whose cases share one generated PKI, written once per suite into a
// temporary directory of its own.
#pragma once

#include <gtest/gtest.h>

#include "keelway/dns/tests/support/test_pki.h"
#include "tests/support/test_support.h"

namespace hc::dns::test {

class PkiSuite : public ::testing::Test {
protected:
    // For the suite's SetUpTestSuite; `dir_prefix` names its temporary directory.
    static void set_up_pki(const std::string& dir_prefix) {
        pki_ = new TestPki();
        dir_ = new testsupport::TempDir(dir_prefix);
        pki_->write(dir_->path());
    }
    // For the suite's TearDownTestSuite.
    static void tear_down_pki() {
        delete dir_;
        delete pki_;
        dir_ = nullptr;
        pki_ = nullptr;
    }

    static inline TestPki* pki_ = nullptr;
    static inline testsupport::TempDir* dir_ = nullptr;
};

}  // namespace hc::dns::test
