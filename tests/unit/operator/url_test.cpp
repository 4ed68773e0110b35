#include "operator/carrier/api_routes.h"
#include "operator/carrier/proxy.h"
#include "operator/settings/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(ServerUrl, IsWrittenInOneWay)
{
    for (const char *text : {"https://Back.Example", "back.example:443", "HTTPS://back.example//"})
        EXPECT_EQ(serverUrl(text), "https://back.example") << text;
    EXPECT_EQ(serverUrl("[::1]:8443/behind/"), "https://[::1]:8443/behind");
    for (const char *text : {"", "http://back.example", "https://a b", "https://a:0",
                             "https://a:65536", "https://[::1", "https://a:1x", "https://a\r\nX: y",
                             "https://a/\r\nX", "https://user@a", "ftp://a", "https:///a"})
        EXPECT_THROW((void)serverUrl(text), std::invalid_argument) << text;
}

TEST(Proxy, HasAnAccountThatIsNotShown)
{
    const auto proxy = parseUrl("http://anna:p%40ss@proxy.example:3128/", "http");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxyAuthorization(*proxy), "Basic YW5uYTpwQHNz");
    EXPECT_EQ(proxyName(*proxy), "proxy http://proxy.example:3128");
}

TEST(Proxy, IsLeftOutForWhatIsExcepted)
{
    const auto server = parseUrl("https://a.example.com:8443", "https");
    ASSERT_TRUE(server);
    for (const char *list : {"*", "a.example.com", "other, example.com", ".example.com ,x",
                             "a.example.com:8443", "EXAMPLE.com"})
        EXPECT_TRUE(isExcepted(*server, list)) << list;
    for (const char *list : {"", ",", "ample.com", "b.example.com", "a.example.com:443", ".com.au"})
        EXPECT_FALSE(isExcepted(*server, list)) << list;
}

TEST(ApiRequest, CarriesNamesAsTheyAre)
{
    const API_REQUEST_T asked = apiRequest(
        {{"do", "connect"}, {"device", "pk:gw/../1?"}, {"service", "ssh#\r\n"}, {"shared", true}});
    EXPECT_EQ(asked.method, "GET");
    EXPECT_EQ(asked.target, "/devices/pk%3Agw%2F..%2F1%3F/services/ssh%23%0D%0A/connect");
    EXPECT_EQ(apiRequest({{"do", "devices"}, {"limit", 5}, {"pattern", "gw &*"}}).target,
              "/devices?pattern=gw%20%26%2A&limit=5");
    EXPECT_EQ(apiRequest({{"do", "disconnect"}, {"device", "a"}}).body, "{}");
}

} // namespace
