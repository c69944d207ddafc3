// The bytes a client receives for a response.
#include "support/ResponseBody.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ZarnTest {

using namespace Zarn::Build::Registry;

// Turns any form of response body into plain bytes. File bodies are read with pread at their own
// offset, which leaves the descriptor's file position alone, and a short read fails the test.
std::string body_bytes(const HttpResponse& response) {
    if (!response.file_body) return std::string(response.memory_body());
    const HttpFileBody& file = *response.file_body;
    std::string bytes(file.length, '\0');
    const ssize_t got = ::pread(file.file->get(), bytes.data(), bytes.size(), static_cast<off_t>(file.offset));
    EXPECT_EQ(got, static_cast<ssize_t>(bytes.size())) << "reading the file body";
    return bytes;
}

HttpResponse with_body_in_memory(HttpResponse response) {
    if (!response.file_body && !response.shared_body) return response;
    // The bytes must be copied before the two resets, which drop the sources they come from.
    response.body = body_bytes(response);
    response.file_body.reset();
    response.shared_body.reset();
    return response;
}

}  // namespace ZarnTest
