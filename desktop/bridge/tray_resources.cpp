/*
 * Lets the page drive the native tray icon through numbered handles. Image and menu commands check
 * their input and store the result in a table kept in the application state; tray commands look
 * those handles up and apply copies to the icon. The handles share one counter, and the table's
 * mutex guards both counter and maps. That lock is released before work is posted to the main
 * thread, where the icon is used, because the caller blocks until the work is done. A command name
 * that a module does not know clears `handled` and changes nothing.
 */
#include "desktop/bridge/tray_resources.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <future>
#include <memory>

#include "desktop/bridge/renderer_lease.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/presentation/tray_icon.hpp"

namespace qm::tray::bridge {

namespace {

using Result = std::expected<json::Value, std::string>;

// The one id the page may use: asking for another gives null from get_by_id and an error from new.
constexpr std::string_view kTrayId = "quillmesh-tray";
// A tray icon larger than this is refused: the item carries its pixels over
// the session bus on every repaint.
constexpr int kMaxIconSide = 512;

// A value that is not an object has no members, so callers may pass whatever JSON they were given
// without checking its type first.
const json::Value* member(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

// A missing key and a value that is no unsigned number both give none; callers treat the two
// alike.
std::optional<std::uint64_t> rid_of(const json::Value& args, std::string_view key) {
  const auto* value = member(args, key);
  return value == nullptr ? std::nullopt : value->to_u64();
}

std::shared_ptr<RendererTrayResources> resources(shell::Application& app) {
  if (auto found = app.state().get<RendererTrayResources>()) return found;
  (void)app.state().manage(std::make_shared<RendererTrayResources>());
  // Read back from the state and not kept from the call above, so callers share the instance the
  // state really holds.
  return app.state().get<RendererTrayResources>();
}

// Null when the subsystems are not registered or their tray icon is of another class, so each
// caller has to test the result.
NativeTrayIcon* native_tray(shell::Application& app) {
  const auto subsystems = app.state().get<Subsystems>();
  return subsystems ? dynamic_cast<NativeTrayIcon*>(subsystems->tray_icon.get()) : nullptr;
}

// Runs `work` on the main thread, where the tray icon lives, and waits for it.
Result on_main(shell::Application& app, std::function<Result()> work) {
  // Shared because the posted task has to own the promise while this function waits on its future.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  app.post_to_main([promise, work = std::move(work)] { promise->set_value(work()); });
  // Leaves the task as the promise's owner. If the task is destroyed without running, the promise
  // breaks and `get` throws, which becomes the error text below; with a reference kept here, `get`
  // would wait forever.
  promise.reset();
  try {
    // Blocks the calling thread. Called from the main thread, it would wait for a task still
    // queued on that same thread.
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the tray icon did not answer"));
  }
}

// The native icon leaves the tray to the page while some front end holds it.
void hand_icon_to_renderer(shell::Application& app, NativeTrayIcon& icon) {
  // The guard is stored in the icon, so it holds the core weakly: it does not keep the supervisor
  // alive, and it answers false once the core is gone.
  std::weak_ptr<supervisor::SupervisorCore> weak = find_supervisor_core(app);
  icon.set_renderer_guard([weak] {
    const auto core = weak.lock();
    return core && renderer_holds_lease(*core);
  });
}

// Applies the page's image, tooltip and menu (each when given) to the icon.
Result apply_to_icon(shell::Application& app, const std::optional<IconPixels>& pixels,
                     const std::optional<std::string>& tooltip, const std::optional<std::vector<TrayMenuItem>>& menu) {
  // The three values are captured by copy, so the task does not depend on the caller's variables
  // or on the resource table.
  return on_main(app, [&app, pixels, tooltip, menu]() -> Result {
    NativeTrayIcon* native = native_tray(app);
    StatusNotifierIcon* icon = native == nullptr ? nullptr : native->main_tray_icon();
    if (icon == nullptr) return std::unexpected(std::string("the tray icon is unavailable"));
    // The guard is in place before the page's first change. Setting it again on each call is
    // harmless, as it replaces a guard with the same test.
    hand_icon_to_renderer(app, *native);
    // An absent value leaves that part of the icon as it was, so a call that sets only the tooltip
    // keeps image and menu.
    if (pixels) icon->set_pixels(*pixels);
    if (tooltip) icon->set_tooltip(*tooltip);
    if (menu) icon->set_menu(*menu);
    return Result(std::in_place);
  });
}

std::expected<std::vector<std::uint8_t>, std::string> bytes_of(const json::Value& args) {
  const auto* bytes = member(args, "bytes");
  if (bytes == nullptr || !bytes->is_array()) return std::unexpected(std::string("missing the image bytes"));
  std::vector<std::uint8_t> out;
  out.reserve(bytes->as_array().size());
  for (const auto& value : bytes->as_array()) {
    const auto byte = value.to_u64();
    // Checked before the narrowing cast, which would otherwise turn 256 into 0 without notice.
    if (!byte || *byte > 255) return std::unexpected(std::string("every image byte must be a number from 0 to 255"));
    out.push_back(static_cast<std::uint8_t>(*byte));
  }
  return out;
}

Result image_command(shell::Application& app, std::string_view command, const json::Value& args, bool& handled) {
  if (command != "from_bytes") {
    handled = false;
    return Result(std::in_place);
  }
  auto bytes = bytes_of(args);
  if (!bytes) return std::unexpected(bytes.error());
  // Decoding happens before the lock is taken, so a large image does not hold up other users of
  // the table.
  auto pixels = decode_icon_image(*bytes);
  if (!pixels) return std::unexpected(pixels.error());
  auto table = resources(app);
  std::lock_guard lock(table->mutex);
  // Images, menus and trays draw from this same counter, so a number is never used for two kinds;
  // resources_command relies on that.
  const std::uint64_t rid = table->next_rid++;
  table->images.emplace(rid, std::move(*pixels));
  return json::Value(rid);
}

Result menu_command(shell::Application& app, std::string_view command, const json::Value& args, bool& handled) {
  if (command != "new") {
    handled = false;
    return Result(std::in_place);
  }
  const auto* options = member(args, "options");
  // Missing options are passed on as an empty JSON value, which has no "items" and so gives an
  // empty menu, not an error.
  auto items = renderer_menu_items(options == nullptr ? json::Value() : *options);
  if (!items) return std::unexpected(items.error());
  auto table = resources(app);
  std::lock_guard lock(table->mutex);
  const std::uint64_t rid = table->next_rid++;
  table->menus.emplace(rid, std::move(*items));
  return json::Value(rid);
}

// The image of `key` in `args` (absent when the key is absent), or the error.
std::expected<std::optional<IconPixels>, std::string> image_arg(RendererTrayResources& table, const json::Value& args,
                                                                std::string_view key) {
  // An absent or null argument gives a success holding nothing, which callers must keep apart from
  // the error for an unknown handle. The table is read without locking, so the caller must hold
  // its mutex.
  if (member(args, key) == nullptr || member(args, key)->is_null()) {
    return std::expected<std::optional<IconPixels>, std::string>(std::in_place);
  }
  const auto rid = rid_of(args, key);
  const auto found = rid ? table.images.find(*rid) : table.images.end();
  if (found == table.images.end()) return std::unexpected(std::string("unknown image resource"));
  // The pixels are copied out, so the page may close the image handle afterwards without affecting
  // the icon.
  return std::expected<std::optional<IconPixels>, std::string>(std::in_place, found->second);
}

// Works like image_arg, including the need to hold the table's mutex: nothing for an absent or
// null key, an error for an unknown handle, else a copy of the stored items.
std::expected<std::optional<std::vector<TrayMenuItem>>, std::string> menu_arg(RendererTrayResources& table,
                                                                              const json::Value& args,
                                                                              std::string_view key) {
  if (member(args, key) == nullptr || member(args, key)->is_null()) {
    return std::expected<std::optional<std::vector<TrayMenuItem>>, std::string>(std::in_place);
  }
  const auto rid = rid_of(args, key);
  const auto found = rid ? table.menus.find(*rid) : table.menus.end();
  if (found == table.menus.end()) return std::unexpected(std::string("unknown menu resource"));
  return std::expected<std::optional<std::vector<TrayMenuItem>>, std::string>(std::in_place, found->second);
}

// A value of the wrong type is treated as if the key were absent.
std::optional<std::string> text_arg(const json::Value& args, std::string_view key) {
  const auto* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

Result tray_command(shell::Application& app, std::string_view command, const json::Value& args, bool& handled) {
  auto table = resources(app);
  if (command == "get_by_id") {
    const auto id = text_arg(args, "id");
    // Asked before the table is locked, since on_main waits for the main thread.
    const auto found = on_main(app, [&app]() -> Result {
      NativeTrayIcon* native = native_tray(app);
      return json::Value(native != nullptr && native->main_tray_icon() != nullptr);
    });
    const bool exists = found && found->is_bool() && found->as_bool();
    // An unknown id or a missing icon is an ordinary answer here, null and not an error, so the
    // page can use this call to test for the icon.
    if (!id || *id != kTrayId || !exists) return json::Value(nullptr);
    std::lock_guard lock(table->mutex);
    // Each successful lookup makes a new handle: two calls give two numbers for the same icon, and
    // each is closed on its own.
    const std::uint64_t rid = table->next_rid++;
    table->trays.emplace(rid, *id);
    return json::Value(rid);
  }
  if (command == "new") {
    const auto* options = member(args, "options");
    const json::Value given = options == nullptr ? json::Value() : *options;
    const auto id = text_arg(given, "id");
    if (!id || *id != kTrayId) return std::unexpected(std::string("only the tray icon quillmesh-tray can be driven"));
    std::optional<IconPixels> pixels;
    std::optional<std::vector<TrayMenuItem>> menu;
    std::uint64_t rid = 0;
    {
      // The lock covers only this block. It must be gone before apply_to_icon, or other commands
      // would be shut out of the table while this one waits for the main thread.
      std::lock_guard lock(table->mutex);
      auto image = image_arg(*table, given, "icon");
      if (!image) return std::unexpected(image.error());
      auto items = menu_arg(*table, given, "menu");
      if (!items) return std::unexpected(items.error());
      pixels = std::move(*image);
      menu = std::move(*items);
      // Taken only after both arguments have been resolved, so a call with an unknown image or
      // menu leaves no tray handle behind.
      rid = table->next_rid++;
      table->trays.emplace(rid, *id);
    }
    if (auto applied = apply_to_icon(app, pixels, text_arg(given, "tooltip"), menu); !applied) return applied;
    return json::Value(rid);
  }
  if (command == "set_icon" || command == "set_icon_with_as_template" || command == "set_tooltip" ||
      command == "set_menu") {
    std::optional<IconPixels> pixels;
    std::optional<std::vector<TrayMenuItem>> menu;
    std::optional<std::string> tooltip;
    {
      std::lock_guard lock(table->mutex);
      const auto rid = rid_of(args, "rid");
      // The handle proves only that the page obtained the tray earlier; the icon itself is looked
      // up again on the main thread.
      if (!rid || !table->trays.contains(*rid)) return std::unexpected(std::string("unknown tray resource"));
      if (command == "set_tooltip") {
        // A missing tooltip becomes an empty text, which replaces the old one. In "new" a missing
        // tooltip stays absent and leaves the old one alone.
        tooltip = text_arg(args, "tooltip").value_or("");
      } else if (command == "set_menu") {
        auto items = menu_arg(*table, args, "menu");
        if (!items) return std::unexpected(items.error());
        // A null or missing menu becomes an empty list, so it replaces the current menu and does
        // not leave it standing.
        menu = items->value_or(std::vector<TrayMenuItem>{});
      } else {
        auto image = image_arg(*table, args, "icon");
        if (!image) return std::unexpected(image.error());
        pixels = std::move(*image);
      }
    }
    if (auto applied = apply_to_icon(app, pixels, tooltip, menu); !applied) return applied;
    return Result(std::in_place);
  }
  handled = false;
  return Result(std::in_place);
}

Result resources_command(shell::Application& app, std::string_view command, const json::Value& args, bool& handled) {
  if (command != "close") {
    handled = false;
    return Result(std::in_place);
  }
  const auto rid = rid_of(args, "rid");
  if (!rid) return std::unexpected(std::string("missing the resource handle"));
  auto table = resources(app);
  std::lock_guard lock(table->mutex);
  // Since numbers are not shared between kinds, at most one of the three erases finds something. A
  // handle that is unknown or already closed erases nothing and still succeeds. Closing a tray
  // handle only forgets the number; the icon is not touched.
  table->images.erase(*rid);
  table->menus.erase(*rid);
  table->trays.erase(*rid);
  return Result(std::in_place);
}

}  // namespace

std::expected<IconPixels, std::string> decode_icon_image(const std::vector<std::uint8_t>& bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::string("PNG images cannot be read on this system"));
  }
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) != FALSE;
  // The loader must be closed even when the write failed. The error is passed on only after a good
  // write, because a GError that is already set must not be set again.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
  if (error != nullptr) g_error_free(error);
  // The loader owns the pixbuf and no reference is taken, so the loader may be released only after
  // the pixels have been copied.
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::expected<IconPixels, std::string> result = std::unexpected(std::string("the image is not a readable PNG"));
  if (pixbuf != nullptr) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
    // The copy loop below relies on these tests: eight bits per sample, and at least four channels
    // with alpha or three without, so the bytes it reads exist in each pixel.
    if (width <= 0 || height <= 0 || width > kMaxIconSide || height > kMaxIconSide ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < (alpha ? 4 : 3)) {
      result = std::unexpected(std::string("the image is too large for a tray icon"));
    } else {
      const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
      IconPixels pixels{width, height, {}};
      // Four bytes a pixel, whatever the source has: the largest accepted image, 512 by 512, takes
      // 1,048,576 bytes.
      pixels.argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
      for (int y = 0; y < height; ++y) {
        // Rows are found by the stride, as they may end in padding: five RGB pixels fill 15 bytes,
        // but the next row may start at byte 16.
        const guchar* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
          const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
          // The source keeps alpha last and the icon wants it first. Without an alpha channel
          // there is no fourth byte to read, so 255 stands in: the RGB pixel 255, 0, 0 becomes
          // 255, 255, 0, 0.
          pixels.argb.push_back(alpha ? p[3] : 255);
          pixels.argb.push_back(p[0]);
          pixels.argb.push_back(p[1]);
          pixels.argb.push_back(p[2]);
        }
      }
      result = std::move(pixels);
    }
  }
  g_object_unref(loader);
  return result;
}

std::expected<std::vector<TrayMenuItem>, std::string> renderer_menu_items(const json::Value& options) {
  std::vector<TrayMenuItem> items;
  const auto* entries = member(options, "items");
  // No list at all is a valid, empty menu; a list of the wrong type is an error.
  if (entries == nullptr) return items;
  if (!entries->is_array()) return std::unexpected(std::string("the menu items must be a list"));
  for (const auto& entry : entries->as_array()) {
    // The mere presence of "item" makes an entry a predefined one, and its text and handler are
    // then not looked at.
    if (const auto* kind = member(entry, "item"); kind != nullptr) {
      if (!kind->is_string() || kind->as_string() != "Separator") {
        return std::unexpected(std::string("the only predefined menu item is the separator"));
      }
      items.push_back(TrayMenuItem{"", "", true});
      continue;
    }
    const auto* text = member(entry, "text");
    const auto* handler = member(entry, "handler");
    // One bad entry refuses the whole menu, so the page never gets a menu with items silently left
    // out.
    if (text == nullptr || !text->is_string() || handler == nullptr || !handler->to_u64()) {
      return std::unexpected(std::string("a menu item needs a text and a handler number"));
    }
    const auto* enabled = member(entry, "enabled");
    // The handler number becomes part of the item's id: handler 7 gives the prefix followed by
    // "7". An item is enabled unless the page says false; a missing or non-boolean value counts as
    // enabled.
    items.push_back(TrayMenuItem{std::string(kRendererMenuItemPrefix) + std::to_string(*handler->to_u64()),
                                 std::string(text->as_string()),
                                 enabled == nullptr || !enabled->is_bool() || enabled->as_bool()});
  }
  return items;
}

std::expected<json::Value, std::string> run_tray_resource_command(shell::Application& app, std::string_view module,
                                                                  std::string_view command, const json::Value& args,
                                                                  bool& handled) {
  // Set before the dispatch, as the module functions only ever clear it.
  handled = true;
  if (module == "image") return image_command(app, command, args, handled);
  if (module == "menu") return menu_command(app, command, args, handled);
  if (module == "tray") return tray_command(app, command, args, handled);
  if (module == "resources") return resources_command(app, command, args, handled);
  // With `handled` false the returned value is an empty success, so the caller must look at the
  // flag before it uses the result.
  handled = false;
  return Result(std::in_place);
}

}  // namespace qm::tray::bridge
