// The page's tray resources: PNG bytes become the status-notifier item's ARGB
// pixels, and the page's menu entries become menu items whose ids carry the
// page's handler numbers.
#include "desktop/bridge/tray_resources.hpp"

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/presentation/status_notifier.hpp"

namespace qm::tray::bridge {
namespace {

// A 2 by 1 PNG: a half-transparent red pixel, then an opaque blue one.
std::vector<std::uint8_t> two_pixel_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
  guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  const guchar pixels[8] = {255, 0, 0, 128, 0, 0, 255, 255};
  std::copy(std::begin(pixels), std::end(pixels), data);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

TEST(BridgeTrayResources, DecodesPngIntoArgbInNetworkOrder) {
  const auto pixels = decode_icon_image(two_pixel_png());
  ASSERT_TRUE(pixels) << pixels.error();
  EXPECT_EQ(pixels->width, 2);
  EXPECT_EQ(pixels->height, 1);
  EXPECT_EQ(pixels->argb, (std::vector<std::uint8_t>{128, 255, 0, 0, 255, 0, 0, 255}));
}

// The PNG bytes of the page's tray icon for `state`, from the generated icon file.
std::vector<std::uint8_t> page_icon_png(const std::string& state) {
  std::ifstream in(std::string(QM_FRONTEND_PROJECT_DIR) + "/src/state/trayIcons.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::string key = "\"" + state + "\": \"data:image/png;base64,";
  const auto start = all.find(key);
  if (start == std::string::npos) return {};
  const auto from = start + key.size();
  const std::string encoded = all.substr(from, all.find('"', from) - from);
  gsize size = 0;
  guchar* decoded = g_base64_decode(encoded.c_str(), &size);
  std::vector<std::uint8_t> bytes(decoded, decoded + size);
  g_free(decoded);
  return bytes;
}

// The icon keeps its picture when the window opens and the page draws the
// tray: each page image is the native image of its state, pixel for pixel
// up to the edge smoothing of two drawing methods.
TEST(BridgeTrayResources, ThePagesIconsAreTheNativeGlyph) {
  const std::pair<const char*, TrayIconImage> states[] = {{"idle", TrayIconImage::idle},
                                                          {"needs-you", TrayIconImage::needs_you},
                                                          {"updates", TrayIconImage::updates},
                                                          {"error", TrayIconImage::error},
                                                          {"disconnected", TrayIconImage::disconnected}};
  for (const auto& [state, image] : states) {
    const auto page = decode_icon_image(page_icon_png(state));
    ASSERT_TRUE(page) << state << ": " << page.error();
    const IconPixels native = tray_icon_pixels(image);
    ASSERT_EQ(page->argb.size(), native.argb.size()) << state;
    std::size_t far_apart = 0;
    long total = 0;
    for (std::size_t i = 0; i < native.argb.size(); ++i) {
      const int difference = std::abs(int(page->argb[i]) - int(native.argb[i]));
      total += difference;
      if (difference > 64) ++far_apart;
    }
    EXPECT_LT(far_apart, 24u) << state;
    EXPECT_LT(double(total) / double(native.argb.size()), 4.0) << state;
  }
}

TEST(BridgeTrayResources, RefusesBytesThatAreNotAnImage) {
  for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{137, 80, 78, 71, 1, 2, 3}}) {
    EXPECT_FALSE(decode_icon_image(bytes));
  }
}

TEST(BridgeTrayResources, MenuEntriesKeepOrderHandlersAndTheEnabledFlag) {
  const auto options =
      json::parse(R"({"items":[{"text":"Open Quillmesh","enabled":true,"handler":1},{"item":"Separator"},)"
                  R"({"text":"R&&D · nothing needs you","enabled":false,"handler":7}]})");
  ASSERT_TRUE(options);
  const auto items = renderer_menu_items(*options);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].id, "renderer-item:1");
  EXPECT_TRUE((*items)[0].enabled);
  EXPECT_TRUE((*items)[1].id.empty());
  EXPECT_EQ((*items)[2].id, "renderer-item:7");
  EXPECT_EQ((*items)[2].label, "R&&D · nothing needs you");
  EXPECT_FALSE((*items)[2].enabled);
}

TEST(BridgeTrayResources, RefusesMalformedMenuEntries) {
  for (const char* text : {R"({"items":{}})", R"({"items":[{"item":"Quit"}]})", R"({"items":[{"text":"Open"}]})",
                           R"({"items":[{"handler":2}]})", R"({"items":[{"text":"Open","handler":-1}]})"}) {
    const auto options = json::parse(text);
    ASSERT_TRUE(options) << text;
    EXPECT_FALSE(renderer_menu_items(*options)) << text;
  }
}

}  // namespace
}  // namespace qm::tray::bridge
