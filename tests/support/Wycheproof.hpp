// Loading of the Wycheproof test-vector files from the shared test data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Json/Strict.hpp"
#include "support/Bytes.hpp"

namespace ZarnTest {

// One test of a Wycheproof file, with its group's fields reachable through `group`.
struct WycheproofCase {
    std::int64_t id = 0;
    std::string comment;
    std::string result;  // "valid", "invalid" or "acceptable"
    const Zarn::Json::Strict::Value* test = nullptr;
    const Zarn::Json::Strict::Value* group = nullptr;

    // The hex field `name` of the test decoded; throws when missing or malformed.
    [[nodiscard]] ByteVector bytes(std::string_view name) const;
    // The integer field `name` of the test, else of its group; throws when missing.
    [[nodiscard]] std::int64_t integer(std::string_view name) const;
};

// A parsed vector file and its tests in file order. Throws (failing the test) when the file is
// missing, not strict JSON, or its declared test count differs from the tests found.
class WycheproofFile {
  public:
    explicit WycheproofFile(std::string_view file_name);
    [[nodiscard]] const std::vector<WycheproofCase>& cases() const { return cases_; }

  private:
    Zarn::Json::Strict::Value document_;
    std::vector<WycheproofCase> cases_;
};

}  // namespace ZarnTest
