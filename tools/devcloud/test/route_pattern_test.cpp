#include "tools/devcloud/route_pattern.h"

#include "runtime/core/error.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace qv::devcloud {
namespace {

using Parameters = std::map<QString, QString>;

struct MatchCase {
    const char *pattern;
    const char *path;
    std::optional<Parameters> expected;
};

std::optional<Parameters> sorted(const std::optional<QHash<QString, QString>> &parameters)
{
    if (!parameters) {
        return std::nullopt;
    }
    return Parameters(parameters->keyValueBegin(), parameters->keyValueEnd());
}

TEST(RoutePatternTest, MatchesLiteralsParametersAndRest)
{
    const MatchCase cases[] = {
        {"/health", "/health", Parameters{}},
        {"/health", "/health/", std::nullopt},
        {"/health", "/healthz", std::nullopt},
        {"/health", "/", std::nullopt},
        {"/", "/", Parameters{}},
        {"/users/{id}", "/users/42", Parameters{{"id", "42"}}},
        {"/users/{id}", "/users/", std::nullopt},
        {"/users/{id}", "/users", std::nullopt},
        {"/users/{id}", "/users/42/more", std::nullopt},
        {"/a/{x}/b/{y}", "/a/1/b/2", Parameters{{"x", "1"}, {"y", "2"}}},
        {"/a/{x}/b/{y}", "/a/1/c/2", std::nullopt},
        {"/files/{path*}", "/files/stable/app.zip", Parameters{{"path", "stable/app.zip"}}},
        {"/files/{path*}", "/files/one", Parameters{{"path", "one"}}},
        {"/files/{path*}", "/files/", std::nullopt},
        {"/files/{path*}", "/files", std::nullopt},
        {"/health", "health", std::nullopt},
        // Raw segments are split first, then each is decoded on its own.
        {"/users/{id}", "/users/a%2Fb", Parameters{{"id", "a/b"}}},
        {"/users/{id}", "/users/a%20b%C3%BC", Parameters{{"id", "a bü"}}},
        {"/users/{id}/x", "/users/a%2Fb/x", Parameters{{"id", "a/b"}}},
        {"/users/{id}", "/users%2F42", std::nullopt},
        {"/a/b", "/a%2Fb", std::nullopt},
        {"/a b", "/a%20b", Parameters{}},
        {"/files/{path*}", "/files/one%2Ftwo/three", Parameters{{"path", "one/two/three"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.path);
        EXPECT_EQ(sorted(RoutePattern(QString::fromUtf8(c.pattern)).match(c.path)), c.expected);
    }
}

TEST(RoutePatternTest, RefusesMalformedPatterns)
{
    for (const char *pattern : {"health", "", "/users/{}", "/users/{id", "/users/x{id}", "/{rest*}/tail", "/{a-b}"}) {
        SCOPED_TRACE(pattern);
        EXPECT_THROW(RoutePattern(QString::fromUtf8(pattern)), qv::Error);
    }
}

} // namespace
} // namespace qv::devcloud
