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

// Straight-alpha ARGB pixels drawn at `scale` over the panel colour `panel`
// at (x, y) of the RGB `sheet`.
void draw_icon(GdkPixbuf* sheet, const IconPixels& icon, int x, int y, int scale, const guchar panel[3]) {
  const int stride = gdk_pixbuf_get_rowstride(sheet);
  guchar* data = gdk_pixbuf_get_pixels(sheet);
  for (int py = 0; py < icon.height * scale; ++py) {
    for (int px = 0; px < icon.width * scale; ++px) {
      const std::uint8_t* p = &icon.argb[static_cast<std::size_t>(((py / scale) * icon.width + px / scale) * 4)];
      guchar* out = data + (y + py) * stride + (x + px) * 3;
      for (int c = 0; c < 3; ++c) out[c] = static_cast<guchar>((p[c + 1] * p[0] + panel[c] * (255 - p[0])) / 255);
    }
  }
}

// For a look by eye when QM_TRAY_SCREENSHOT_DIR is set: each state's native
// icon beside the page's, on a dark and on a light panel, at 1x and 3x.
template <std::size_t N>
void save_icon_sheet(const std::pair<const char*, TrayIconImage> (&states)[N]) {
  const char* dir = std::getenv("QM_TRAY_SCREENSHOT_DIR");
  if (dir == nullptr) return;
  constexpr int kCell = 112;
  constexpr int kWide = 208;
  GdkPixbuf* sheet = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kWide * int(N), kCell * 4);
  const guchar panels[2][3] = {{0x2b, 0x2b, 0x2b}, {0xf2, 0xf2, 0xf0}};
  for (int row = 0; row < 4; ++row) {
    const guchar* panel = panels[row / 2];
    guchar* data = gdk_pixbuf_get_pixels(sheet);
    const int stride = gdk_pixbuf_get_rowstride(sheet);
    for (int y = row * kCell; y < (row + 1) * kCell; ++y) {
      for (int x = 0; x < kWide * int(N); ++x) std::copy(panel, panel + 3, data + y * stride + x * 3);
    }
    for (std::size_t i = 0; i < N; ++i) {
      const IconPixels native = tray_icon_pixels(states[i].second);
      const auto page = decode_icon_image(page_icon_png(states[i].first));
      const int x = int(i) * kWide;
      const int y = row * kCell;
      // native on the left, the page's on the right; the odd rows at 3x
      if (row % 2 == 0) {
        draw_icon(sheet, native, x + 40, y + 40, 1, panel);
        if (page) draw_icon(sheet, *page, x + 136, y + 40, 1, panel);
      } else {
        draw_icon(sheet, native, x + 4, y + 8, 3, panel);
        if (page) draw_icon(sheet, *page, x + 104, y + 8, 3, panel);
      }
    }
  }
  gdk_pixbuf_save(sheet, (std::string(dir) + "/tray-icons-dark-light.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(sheet);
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
  save_icon_sheet(states);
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
