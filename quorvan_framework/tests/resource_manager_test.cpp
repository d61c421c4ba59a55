// The resource manager: the name tree and its sizes, loading resource files (pictures, canvases,
// textures, pens, brushes, text environments), shared groups, the paths files may take, and
// resource files that are broken. Leaks are caught by LeakSanitizer in the sanitizer build.
#include "resourcemanager/resource_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "canvas/canvas.h"
#include "env_guard.h"
#include "eui/eui_mtree.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/graphic_objects.h"
#include "graphic/qx7_text/qx_graphic.h"
#include "graphic/texture.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "platform/screen.h"
#include "temp_dir.h"
#include "text_test_support.h"
#include "xml_service/xml_service.h"

namespace {

// A 24-bit bottom-up BMP of one colour (0xRRGGBB).
std::string bmp_bytes(int32_t width, int32_t height, uint32_t rgb) {
  // BMP rows are padded to a multiple of 4 bytes: 50 pixels take 150 bytes and are stored in 152,
  // 3 pixels take 9 and are stored in 12.
  int32_t row = (width * 3 + 3) / 4 * 4;
  // The 54 bytes in front of the pixels are the 14-byte file header and the 40-byte info header. A
  // 50x40 picture comes to 54 + 152 * 40 = 6134 bytes.
  uint32_t file_size = 54 + static_cast<uint32_t>(row * height);
  std::string b(file_size, '\0');
  // Writes the lowest byte first, as the format wants, whatever the byte order of the machine: 54
  // becomes 36 00 00 00 in hex.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, file_size);
  // Offset 10 tells where the pixels begin, and offset 14 gives the size of the info header.
  // Fields not written here stay 0 from the fill above, which for the compression field means
  // uncompressed.
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  // One colour plane, and 24 bits for each pixel. Both are 16-bit fields whose high byte is
  // already 0.
  b[26] = 1;
  b[28] = 24;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      size_t at = 54 + static_cast<size_t>(y * row + x * 3);
      // Pixels are stored blue, green, red, so 0x336699 is written as 99 66 33. The padding at the
      // end of a row keeps its zeros.
      b[at] = static_cast<char>(rgb);
      b[at + 1] = static_cast<char>(rgb >> 8);
      b[at + 2] = static_cast<char>(rgb >> 16);
    }
  }
  return b;
}

class ResourceManagerTest : public ::testing::Test {
 protected:
  // The environment comes first because init_resource_path() takes its folder from it. The tree
  // allocator is set up before the manager, whose resources hang on tree nodes, and TearDown goes
  // the opposite way.
  void SetUp() override {
    env_.set("LUMBRA_RESOURCES", dir_.path().c_str());
    env_.set("LUMBRA_HOME", (dir_.path() + "/home").c_str());
    ASSERT_EQ(init_resource_path(), 0);
    ASSERT_EQ(eui_mtree_alloctor_init(), 0);
    ASSERT_EQ(resourcemanager_init(1 << 20), 0);
  }
  void TearDown() override {
    EXPECT_EQ(resourcemanager_uninit(), 0);
    eui_mtree_alloctor_uninit();
    uninit_resource_path();
    // One test switches to a double-density screen. Resetting it here keeps that from reaching the
    // next test even when an assertion ends that one early.
    platform::set_main_screen(platform::ScreenInfo());
  }

  std::string write(const std::string &name, const std::string &content) {
    std::string path = dir_.file(name);
    // The stream is a temporary and closes at the end of this statement, so the content is on disk
    // before anyone opens the path. A file of the same name is overwritten.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Writes a resource file and loads it.
  int32_t load(const std::string &name, const std::string &xml) {
    return load_resource_from_xmlfile(write(name, xml).c_str());
  }

  qvtest::TempDir dir_;
  qvtest::EnvGuard env_;
};

TEST_F(ResourceManagerTest, TreeLookupsAndSizes) {
  // The manager from SetUp is running, so a second init is refused and the first one stays in use.
  EXPECT_EQ(resourcemanager_init(1), RESOURCE_ERR_MANAGER_EXISTS);
  EXPECT_EQ(resourcemanager_create_resource(""), nullptr);
  EXPECT_EQ(resourcemanager_create_resource(nullptr), nullptr);
  ASSERT_EQ(load("page_res.xml",
                 "<resources><res id='page'><res id='group'/></res>"
                 "<res id='page'><res id='other'/></res></resources>"),
            0);
  // The two "page" elements in the XML have become one node, which holds both "group" and "other".
  resource *page = get_resource1("page");
  resource *group = get_resource2("page", "group");
  ASSERT_NE(group, nullptr);
  // A node of that name under the same parent is reused.
  EXPECT_EQ(get_resource2("page", "other")->node->parent, page->node);
  EXPECT_EQ(get_child_resource(page, "group"), group);

  // A created resource belongs to no tree until it is added below a parent that is itself in the
  // tree.
  resource *item = resourcemanager_create_resource("item");
  resource *state = resourcemanager_create_resource("normal");
  ASSERT_NE(state, nullptr);
  // The size is whatever the caller states, here 100, and is not measured from the pen. The
  // resource takes the object over, so the test does not free it.
  EXPECT_EQ(resourcemanager_set_resource_ex(state, create_pen(0xFF102030, 2, 257),
                                            RESOURCE_TYPE_PEN, 100),
            0);
  // Detached: the total does not see it yet; a detached parent has no node to hang on.
  EXPECT_EQ(resourcemanager_get_total_size(), 0);
  EXPECT_EQ(resourcemanager_add_resource_child(item, state), -1);
  // Top down: item has to be in the tree before state can go below it. The same call with item and
  // state has just failed with -1.
  EXPECT_EQ(resourcemanager_add_resource_child(group, item), 0);
  EXPECT_EQ(resourcemanager_add_resource_child(item, state), 0);
  EXPECT_EQ(resourcemanager_add_resource_child(item, nullptr), 0);
  EXPECT_EQ(resourcemanager_get_total_size(), 100);
  EXPECT_EQ(get_resource4("page", "group", "item", "normal"), state);
  // A lookup gives null as soon as one level has no match, and a null name at some level counts as
  // no match too.
  EXPECT_EQ(get_resource5("page", "group", "item", "normal", "x"), nullptr);
  EXPECT_EQ(get_resource3("page", nullptr, "item"), nullptr);
  EXPECT_EQ(get_resource3("page", "missing", "item"), nullptr);
  EXPECT_EQ(get_resource3(nullptr, "group", "item"), nullptr);
  EXPECT_EQ(get_resource1(nullptr), nullptr);

  int32_t type = 0;
  auto *p = static_cast<pen *>(get_resouece_data(state, &type));
  EXPECT_EQ(type, RESOURCE_TYPE_PEN);
  EXPECT_EQ(get_pen_color(p), 0xFF102030u);
  EXPECT_EQ(get_resouece_data(nullptr, &type), nullptr);

  // Replacing the object moves the total by the change in size.
  EXPECT_EQ(resourcemanager_set_resource_ex(state, create_brush(0xFF000000, 0, 0),
                                            RESOURCE_TYPE_BRUSH, 40),
            0);
  // The 100 of the pen goes out and the 40 of the brush comes in: 100 - 100 + 40.
  EXPECT_EQ(resourcemanager_get_total_size(), 40);
  EXPECT_EQ(get_resource_all_size(page), 40);
  EXPECT_EQ(resourcemanager_set_resource_ex(nullptr, nullptr, 0, 0), -1);

  // A node cannot go below its own subtree.
  EXPECT_EQ(resourcemanager_add_resource_child(state, page), -1);
  // A node below itself, or below its own descendant, would close the tree into a loop that a walk
  // over it could not leave.
  EXPECT_EQ(resourcemanager_add_resource_child(state, state), -1);

  // Moving a subtree elsewhere keeps the total; removing it takes its size out.
  EXPECT_EQ(resourcemanager_add_resource_child(get_resource2("page", "other"), item), 0);
  // Adding a node that already has a parent moves it: it is found below "other" and no longer
  // below "group".
  EXPECT_EQ(get_resource3("page", "other", "item"), item);
  EXPECT_EQ(get_resource3("page", "group", "item"), nullptr);
  EXPECT_EQ(resourcemanager_get_total_size(), 40);
  // Removing only unhooks the subtree. The total falls to 0, but item and its child stay alive and
  // still add up to 40 when asked for directly.
  EXPECT_EQ(resourcemanager_remove_resource(item), 0);
  EXPECT_EQ(resourcemanager_get_total_size(), 0);
  EXPECT_EQ(get_resource_all_size(item), 40);
  EXPECT_EQ(resourcemanager_destroy_resource(item), 0);  // detached: frees it and its child

  EXPECT_EQ(resourcemanager_destroy_resource(page), 0);
  EXPECT_EQ(get_resource1("page"), nullptr);
  EXPECT_EQ(resourcemanager_destroy_resource(nullptr), 0);
}

TEST_F(ResourceManagerTest, UseCountsNeverGoBelowZero) {
  resource *r = resourcemanager_create_resource("r");
  // A new resource starts with no uses, and releasing it then leaves the count at 0 instead of
  // going negative. After that, two uses less one release leave 1.
  set_resource_unused(r);
  EXPECT_EQ(r->use_count, 0);
  set_resource_used(r);
  set_resource_used(r);
  set_resource_unused(r);
  EXPECT_EQ(r->use_count, 1);
  resourcemanager_destroy_resource(r);
}

TEST_F(ResourceManagerTest, PicturesPensBrushesAndTextures) {
  // Each picture has one plain colour, so a single pixel is enough to tell later which file an
  // object came from.
  write("pic50x40.bmp", bmp_bytes(50, 40, 0x336699));
  write("tile.bmp", bmp_bytes(3, 2, 0x00FF00));
  write("left.bmp", bmp_bytes(4, 10, 0xFF0000));
  write("mid.bmp", bmp_bytes(1, 10, 0x00FF00));
  write("right.bmp", bmp_bytes(4, 10, 0x0000FF));
  std::string xml = R"(<resources>
  <res id="page" loadmode="normal">
    <res id="plain"><entity type="bitmap" filename="pic50x40.bmp"/></res>
    <res id="ignored_size"><entity type="bitmap" filename="pic50x40.bmp" width="100"/></res>
    <res id="stretched"><entity type="bitmap" filename="pic50x40.bmp" width="100"
                                 zoom_mode="stretch"/></res>
    <res id="same"><entity type="bitmap" filename="pic50x40.bmp" width="50" height="40"
                           zoom_mode="stretch"/></res>
    <res id="spread"><entity type="bitmap" filename="tile.bmp" width="7" height="5"
                             zoom_mode="spread"/></res>
    <res id="canvas"><entity type="canvas" filename="pic50x40.bmp" height="20"
                             zoom_mode="stretch"/></res>
    <res id="canvas_spread"><entity type="canvas" filename="tile.bmp" width="4" height="4"
                                    zoom_mode="spread"/></res>
    <res id="no_file"><entity type="bitmap"/></res>
    <res id="missing_file"><entity type="bitmap" filename="nothing.bmp"/></res>
    <res id="pen"><entity type="pen" color="0x80FF0000" width="3" hatch_style="dash"/></res>
    <res id="brush"><entity type="brush" color="FF00FF00" hatch_style="solid"/></res>
    <res id="button">
      <entity type="texture" mode="multiple" style="3grid_h">
        <attribute pos="0" filename="left.bmp"/>
        <attribute filename="mid.bmp" pos="1"/>
        <attribute pos="2"/>
        <attribute filename="right.bmp"/>
      </entity>
    </res>
    <res id="broken_texture">
      <entity type="texture" mode="multiple" style="3grid_h">
        <attribute pos="0" filename="left.bmp"/><attribute pos="1" filename="mid.bmp"/>
      </entity>
    </res>
    <res id="custom"><entity type="custom"/></res>
    <res id="unknown"><entity type="sprite" filename="pic50x40.bmp"/></res>
    <other><res id="inside_other"/></other>
  </res>
</resources>)";
  // Still 0, although several of the entries cannot be made into an object. Such an entry is seen
  // on its own node and not in the result of the load.
  ASSERT_EQ(load("page_res.xml", xml), 0);

  int32_t type = 0;
  auto *plain = static_cast<bitmap *>(get_resouece_data(get_resource2("page", "plain"), &type));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(type, RESOURCE_TYPE_BITMAP);
  EXPECT_EQ(plain->width, 50);
  EXPECT_EQ(plain->height, 40);
  // The file has no alpha; the loaded pixel is made opaque.
  EXPECT_EQ(get_bitmap_pixel(plain, 3, 3), 0xFF336699u);
  // Sizes count 4 bytes a pixel as held in memory, so 8000 here, not the 3 bytes a pixel of the
  // file.
  EXPECT_EQ(get_resource2("page", "plain")->size, 50 * 4 * 40);

  auto *ignored =
      static_cast<bitmap *>(get_resouece_data(get_resource2("page", "ignored_size"), nullptr));
  ASSERT_NE(ignored, nullptr);
  EXPECT_EQ(ignored->width, 50);  // no zoom mode: as loaded

  auto *stretched =
      static_cast<bitmap *>(get_resouece_data(get_resource2("page", "stretched"), nullptr));
  ASSERT_NE(stretched, nullptr);
  // Only a width was given, so the height stays that of the picture: 50x40 becomes 100x40.
  EXPECT_EQ(stretched->width, 100);
  EXPECT_EQ(stretched->height, 40);
  EXPECT_EQ(get_resource2("page", "stretched")->size, 100 * 4 * 40);
  EXPECT_EQ(static_cast<bitmap *>(get_resouece_data(get_resource2("page", "same"), nullptr))->width,
            50);

  auto *spread = static_cast<bitmap *>(get_resouece_data(get_resource2("page", "spread"), nullptr));
  ASSERT_NE(spread, nullptr);
  // A 3x2 tile does not fit evenly into 7x5. It takes 3 + 3 + 1 columns and 2 + 2 + 1 rows, so the
  // last ones are cut.
  EXPECT_EQ(spread->width, 7);
  EXPECT_EQ(spread->height, 5);
  // Looks at the whole area, so a gap at the cut tiles on the right or at the bottom would show.
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 7; ++x) EXPECT_EQ(get_bitmap_pixel(spread, x, y), 0xFF00FF00u);

  auto *cv = static_cast<canvas *>(get_resouece_data(get_resource2("page", "canvas"), &type));
  ASSERT_NE(cv, nullptr);
  EXPECT_EQ(type, RESOURCE_TYPE_CANVAS);
  // This time only the height was given: the width stays 50 and the 40 rows become 20.
  EXPECT_EQ(cv->bmp->width, 50);
  EXPECT_EQ(cv->bmp->height, 20);
  EXPECT_EQ(cv->flags, CANVAS_FLAG_BLEND_SOURCE | CANVAS_FLAG_DRAWABLE);
  auto *cs =
      static_cast<canvas *>(get_resouece_data(get_resource2("page", "canvas_spread"), nullptr));
  ASSERT_NE(cs, nullptr);
  // Tiled with a source-alpha blend (whose rounding the blend kernels own): green on black.
  uint32_t tiled = get_bitmap_pixel(cs->bmp, 3, 3);
  // The mask picks out red and blue, which must be 0. Green only has to come near 0xFF, since
  // blending may round it down.
  EXPECT_EQ(tiled & 0xFF00FF, 0u);
  EXPECT_GE((tiled >> 8) & 0xFF, 0xF0u);

  // Nodes whose picture cannot be made stay, without an object.
  ASSERT_NE(get_resource2("page", "no_file"), nullptr);
  EXPECT_EQ(get_resouece_data(get_resource2("page", "no_file"), nullptr), nullptr);
  EXPECT_EQ(get_resouece_data(get_resource2("page", "missing_file"), nullptr), nullptr);
  // A three-part texture with only two parts gets no object at all.
  EXPECT_EQ(get_resouece_data(get_resource2("page", "broken_texture"), nullptr), nullptr);
  EXPECT_EQ(get_resouece_data(get_resource2("page", "custom"), nullptr), nullptr);
  EXPECT_EQ(get_resouece_data(get_resource2("page", "unknown"), nullptr), nullptr);
  // Elements of an unknown name are skipped along with what they contain, so the resource inside
  // is never created.
  EXPECT_EQ(get_resource2("page", "inside_other"), nullptr);

  auto *p = static_cast<pen *>(get_resouece_data(get_resource2("page", "pen"), &type));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(type, RESOURCE_TYPE_PEN);
  // The alpha of 0x80 is kept as written. A colour may be given with or without the leading 0x;
  // the brush below has none.
  EXPECT_EQ(get_pen_color(p), 0x80FF0000u);
  EXPECT_EQ(get_pen_width(p), 3);
  EXPECT_EQ(get_pen_style(p), PEN_STYLE_DASH);
  auto *br = static_cast<brush *>(get_resouece_data(get_resource2("page", "brush"), &type));
  ASSERT_NE(br, nullptr);
  EXPECT_EQ(get_brush_color(br), 0xFF00FF00u);
  EXPECT_EQ(br->style, PEN_STYLE_SOLID);

  auto *t = static_cast<texture *>(get_resouece_data(get_resource2("page", "button"), &type));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(type, RESOURCE_TYPE_TEXTURE);
  EXPECT_EQ(t->style, TEXTURE_STYLE_3GRID_H);
  // The third piece is spread over two attributes, one giving only the position 2 and the next
  // only right.bmp, and still ends up in slot 2. For mid.bmp the file name stands before the
  // position, which makes no difference.
  ASSERT_NE(t->pieces[0], nullptr);
  ASSERT_NE(t->pieces[1], nullptr);
  ASSERT_NE(t->pieces[2], nullptr);
  EXPECT_EQ(get_bitmap_pixel(t->pieces[0], 0, 0), 0xFFFF0000u);
  EXPECT_EQ(get_bitmap_pixel(t->pieces[1], 0, 0), 0xFF00FF00u);
  EXPECT_EQ(get_bitmap_pixel(t->pieces[2], 0, 0), 0xFF0000FFu);
  EXPECT_EQ(get_resource2("page", "button")->size, get_texture_size(t));

  // In order: plain and ignored_size, stretched, same, spread, canvas, canvas_spread, then the
  // button texture. That is 44204 bytes plus the texture; the pen and the brush add nothing.
  int32_t expected = 50 * 4 * 40 * 2 + 100 * 4 * 40 + 50 * 4 * 40 + 7 * 4 * 5 + 50 * 4 * 20 +
                     4 * 4 * 4 + get_texture_size(t);
  EXPECT_EQ(resourcemanager_get_total_size(), expected);
  EXPECT_EQ(get_resource_all_size(get_resource1("page")), expected);
  resourcemanager_destroy_resource(get_resource1("page"));
  EXPECT_EQ(resourcemanager_get_total_size(), 0);
}

TEST_F(ResourceManagerTest, SharedGroupsSurviveOneRelease) {
  write("pic.bmp", bmp_bytes(2, 2, 0x123456));
  std::string shared = R"(<resources>
    <res id="skin" loadmode="share">
      <res id="icon"><entity type="bitmap" filename="pic.bmp"/></res>
    </res>
    <res id="badge" loadmode="share"><entity type="pen" color="0xFF0000FF"/></res>
  </resources>)";
  std::string normal = R"(<resources>
    <res id="page"><res id="icon"><entity type="bitmap" filename="pic.bmp"/></res></res>
  </resources>)";
  ASSERT_EQ(load("a_res.xml", shared), 0);
  resource *icon = get_resource2("skin", "icon");
  // Kept so that later checks can tell the same object from an equal one made again by the second
  // load.
  void *first_object = get_resouece_data(icon, nullptr);
  ASSERT_NE(first_object, nullptr);
  EXPECT_EQ(icon->load_mode, RESOURCE_LOAD_SHARE);  // inherited from the group
  ASSERT_EQ(load("b_res.xml", shared), 0);
  // Each load of a shared group counts as one use of it.
  EXPECT_EQ(get_resource1("skin")->use_count, 2);
  // A shared node that holds an object keeps it.
  EXPECT_EQ(get_resouece_data(get_resource2("skin", "icon"), nullptr), first_object);
  // One 2x2 picture at 4 bytes a pixel makes 16. A second copy from the second load would make it
  // 32.
  EXPECT_EQ(resourcemanager_get_total_size(), 2 * 2 * 4);

  // With two uses, the first destroy only lowers the count. The node, its children and the very
  // same picture have to remain until the second one.
  resourcemanager_destroy_resource(get_resource1("skin"));
  resourcemanager_destroy_resource(get_resource1("badge"));
  ASSERT_NE(get_resource1("skin"), nullptr);
  EXPECT_EQ(get_resource1("skin")->use_count, 1);
  EXPECT_EQ(get_resouece_data(get_resource2("skin", "icon"), nullptr), first_object);
  // A shared node with its own object counts both loads too.
  ASSERT_NE(get_resource1("badge"), nullptr);
  EXPECT_NE(get_resouece_data(get_resource1("badge"), nullptr), nullptr);
  resourcemanager_destroy_resource(get_resource1("skin"));
  resourcemanager_destroy_resource(get_resource1("badge"));
  EXPECT_EQ(get_resource1("skin"), nullptr);
  EXPECT_EQ(get_resource1("badge"), nullptr);
  EXPECT_EQ(resourcemanager_get_total_size(), 0);

  // A normal group loaded twice goes with its first release; its node got a fresh object.
  ASSERT_EQ(load("c_res.xml", normal), 0);
  ASSERT_EQ(load("c_res.xml", normal), 0);
  // Still 16 after two loads, so the object of the first load was given up when the second one
  // replaced it.
  EXPECT_EQ(resourcemanager_get_total_size(), 2 * 2 * 4);
  // Normal groups are not counted, so one destroy is enough even though the group was loaded
  // twice.
  resourcemanager_destroy_resource(get_resource1("page"));
  EXPECT_EQ(get_resource1("page"), nullptr);
}

TEST_F(ResourceManagerTest, GroupsReleasedByNameAndThePeakOfPictureBytes) {
  write("pic.bmp", bmp_bytes(4, 2, 0x123456));
  ASSERT_EQ(load("page_res.xml", R"(<resources>
    <res id="page"><res id="a"><entity type="bitmap" filename="pic.bmp"/></res>
      <res id="b"><res id="c"><entity type="canvas" filename="pic.bmp"/></res></res></res>
    <res id="skin" loadmode="share"><res id="a"><entity type="bitmap" filename="pic.bmp"/></res></res>
  </resources>)"),
            0);
  // One 4x2 picture, 32 bytes. Three are loaded: page/a, page/b/c and skin/a.
  const int32_t one = 4 * 2 * 4;
  // Asked before the peak on purpose, because working out the total installs the pictures that are
  // still pending. The peak read after it then covers all three.
  EXPECT_EQ(resourcemanager_get_total_size(), 3 * one);
  EXPECT_EQ(resourcemanager_get_peak_size(), 3 * one);
  resourcemanager_reset_peak_size();

  // The result tells three cases apart: 0 when a group was released, 1 when there is none of that
  // name, -1 when the name is null or no manager is running.
  EXPECT_EQ(resourcemanager_release_group("page"), 0);
  EXPECT_EQ(get_resource1("page"), nullptr);
  EXPECT_EQ(resourcemanager_get_total_size(), one);
  EXPECT_EQ(resourcemanager_get_peak_size(), 3 * one);  // the peak stays until it is reset
  EXPECT_EQ(resourcemanager_release_group("page"), 1);  // nothing of that name is loaded
  EXPECT_EQ(resourcemanager_release_group("a"), 1);     // only top-level groups are released
  EXPECT_EQ(resourcemanager_release_group(nullptr), -1);
  // Resetting brings the peak down to what is loaded now, the 32 bytes of the skin, and not to 0.
  resourcemanager_reset_peak_size();
  EXPECT_EQ(resourcemanager_get_peak_size(), one);

  // A shared group loaded by two pages survives the first page's release.
  ASSERT_EQ(load("skin_res.xml", R"(<resources>
    <res id="skin" loadmode="share"><res id="a"><entity type="bitmap" filename="pic.bmp"/></res></res>
  </resources>)"),
            0);
  // The skin was loaded by page_res.xml and again by skin_res.xml, so it has two uses and goes
  // only with the second release.
  EXPECT_EQ(resourcemanager_release_group("skin"), 0);
  ASSERT_NE(get_resource2("skin", "a"), nullptr);
  EXPECT_EQ(resourcemanager_release_group("skin"), 0);
  EXPECT_EQ(get_resource1("skin"), nullptr);
  EXPECT_EQ(resourcemanager_get_total_size(), 0);
  // The root is never released.
  EXPECT_EQ(resourcemanager_release_group(RESOURCE_ROOT_NAME), 1);
  resourcemanager_uninit();
  EXPECT_EQ(resourcemanager_release_group("skin"), -1);
  EXPECT_EQ(resourcemanager_get_peak_size(), 0);
  // Leaves a manager running, which is the state in which TearDown expects to find the fixture.
  ASSERT_EQ(resourcemanager_init(1 << 20), 0);
}

// A resource file's pictures are decoded on the manager's worker: a node holds its pending
// picture until it is first looked at (or the totals are), and a group released, reloaded or
// torn down with the manager while pictures are still on their way leaks and keeps nothing.
TEST_F(ResourceManagerTest, PicturesDecodedAheadAreInstalledAtTheirFirstUse) {
  write("pic.bmp", bmp_bytes(30, 20, 0x336699));
  // Has the two signature bytes of a BMP and then only text, so the file can be found and read but
  // not decoded.
  write("broken.bmp", "BMnot a picture");
  // Builds a group of pictures p0, p1 and so on, even ones as bitmaps and odd ones as canvases.
  // One picture that cannot be decoded and one pen come on top.
  auto page = [](int32_t pictures, const char *mode) {
    std::string x = std::string("<resources><res id='page' loadmode='") + mode + "'>";
    for (int32_t i = 0; i < pictures; ++i)
      x += "<res id='p" + std::to_string(i) + "'><entity type='" + (i % 2 ? "canvas" : "bitmap") +
           "' filename='pic.bmp'/></res>";
    return x +
           "<res id='broken'><entity type='bitmap' filename='broken.bmp'/></res>"
           "<res id='pen'><entity type='pen' color='FF00FF00'/></res></res></resources>";
  };
  const int32_t one = 30 * 20 * 4;
  // Repeated because the worker runs at its own pace, so each round's release can find it at a
  // different point.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(load("page_res.xml", page(40, "normal")), 0);
    resource *first = get_resource2("page", "p0");
    ASSERT_NE(first, nullptr);
    // Pens are made at once; pictures wait for their first use, whether the worker is done.
    EXPECT_NE(get_resource2("page", "pen")->data, nullptr);
    // Reads the fields directly. Going through get_resouece_data() would install the picture and
    // there would be nothing pending to see.
    EXPECT_NE(first->pending, nullptr);
    EXPECT_EQ(first->data, nullptr);
    int32_t type = 0;
    auto *b = static_cast<bitmap *>(get_resouece_data(first, &type));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(type, RESOURCE_TYPE_BITMAP);
    EXPECT_EQ(get_bitmap_pixel(b, 5, 5), 0xFF336699u);
    // The first look has moved the picture from pending to data, and only now is its size of 2400
    // known to the node.
    EXPECT_EQ(first->pending, nullptr);
    EXPECT_EQ(first->size, one);
    auto *c = static_cast<canvas *>(get_resouece_data(get_resource2("page", "p1"), &type));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(type, RESOURCE_TYPE_CANVAS);
    EXPECT_EQ(c->bmp->width, 30);
    // Odd rounds skip the totals, so 39 of the 41 pictures are still pending when the group is
    // released; only p0 and p1 have been looked at.
    if (round % 2 == 0) {
      // The totals install every picture; one that cannot be decoded stays without an object.
      EXPECT_EQ(resourcemanager_get_total_size(), 40 * one);
      EXPECT_EQ(get_resouece_data(get_resource2("page", "broken"), &type), nullptr);
      // type held the canvas type from the lookup above, so the 0 shows that it is written even
      // when there is no object.
      EXPECT_EQ(type, 0);
    }
    // Released with most pictures never looked at (queued, being decoded or done).
    EXPECT_EQ(resourcemanager_release_group("page"), 0);
    EXPECT_EQ(resourcemanager_get_total_size(), 0);
  }

  // A shared group loaded again while its pictures are on their way keeps one picture a node.
  ASSERT_EQ(load("a_res.xml", page(4, "share")), 0);
  ASSERT_EQ(load("b_res.xml", page(4, "share")), 0);
  // Two loads, two uses, but the total counts each of the four pictures once: 4 * 2400 = 9600.
  EXPECT_EQ(get_resource1("page")->use_count, 2);
  EXPECT_EQ(resourcemanager_get_total_size(), 4 * one);
  EXPECT_EQ(resourcemanager_release_group("page"), 0);
  // After the first of two releases the pictures must still be usable, even one that has not been
  // asked for by name before.
  EXPECT_NE(get_resouece_data(get_resource2("page", "p3"), nullptr), nullptr);
  EXPECT_EQ(resourcemanager_release_group("page"), 0);
  EXPECT_EQ(get_resource1("page"), nullptr);

  // An object set by hand replaces a picture still on its way.
  ASSERT_EQ(load("page_res.xml", page(2, "normal")), 0);
  resource *p0 = get_resource2("page", "p0");
  ASSERT_EQ(
      resourcemanager_set_resource_ex(p0, create_pen(0xFF102030, 1, 257), RESOURCE_TYPE_PEN, 7), 0);
  EXPECT_EQ(p0->pending, nullptr);
  int32_t type = 0;
  EXPECT_NE(get_resouece_data(p0, &type), nullptr);
  EXPECT_EQ(type, RESOURCE_TYPE_PEN);
  // The stated 7 of the pen on p0 plus the 2400 of p1, which gives 2407. Had the replaced picture
  // been installed after all, it would show up here.
  EXPECT_EQ(resourcemanager_get_total_size(), 7 + one);

  // The manager's end drops what is still pending; a new manager starts its worker again.
  ASSERT_EQ(load("page_res.xml", page(40, "normal")), 0);
  // None of the 40 pictures has been looked at yet, so uninit meets the worker with all of them
  // still pending.
  EXPECT_EQ(resourcemanager_uninit(), 0);
  ASSERT_EQ(resourcemanager_init(1 << 20), 0);
  ASSERT_EQ(load("page_res.xml", page(2, "normal")), 0);
  EXPECT_EQ(resourcemanager_get_total_size(), 2 * one);
}

// On a double-density screen the resource folder is "retina/": its own files are taken first,
// and a resource file or picture it lacks comes from the single-density folder.
TEST_F(ResourceManagerTest, DoubleDensityFolderFallsBackToTheSingleDensityFiles) {
  platform::set_main_screen(platform::ScreenInfo{1024, 768, 2});
  // SetUp worked out the folder for a single-density screen, so it has to be done again for the
  // new one. The path is only put together at this point; the folder itself is made below.
  ASSERT_EQ(init_resource_path(), 0);
  ASSERT_EQ(std::string(get_resource_path()), dir_.path() + "/retina/");
  ASSERT_EQ(mkdir(dir_.file("retina").c_str(), 0755), 0);
  write("pic.bmp", bmp_bytes(4, 2, 0x123456));
  // Twice the size of the file of the same name one level up, so the width alone tells which of
  // the two was taken: 8 here, 4 there.
  write("retina/pic.bmp", bmp_bytes(8, 4, 0x123456));
  write("plain.bmp", bmp_bytes(3, 3, 0x654321));
  const std::string xml = R"(<resources><res id="g">
    <res id="pic"><entity type="canvas" filename="pic.bmp"/></res>
    <res id="plain"><entity type="canvas" filename="plain.bmp"/></res>
    <res id="none"><entity type="canvas" filename="none.bmp"/></res></res></resources>)";
  // Gives 0 if the node, its canvas or the bitmap in it is absent, so a picture that was not found
  // can be checked like any other width.
  auto width = [](const char *name) {
    int32_t type = 0;
    resource *r = get_resource2("g", name);
    auto *c = r != nullptr ? static_cast<canvas *>(get_resouece_data(r, &type)) : nullptr;
    return c != nullptr && c->bmp != nullptr ? c->bmp->width : 0;
  };
  // The resource file lies in the single-density folder only.
  write("g_res.xml", xml);
  // Asks for a path that does not exist. The file is found one folder up, while its pictures are
  // still looked for in "retina/" first.
  ASSERT_EQ(load_resource_from_xmlfile((dir_.path() + "/retina/g_res.xml").c_str()), 0);
  EXPECT_EQ(width("pic"), 8) << "the double-size picture";
  EXPECT_EQ(width("plain"), 3) << "the single-density picture where no double one exists";
  EXPECT_EQ(width("none"), 0);
  // Clears the group, so that the widths checked after the next load come from that load and not
  // from nodes left over.
  ASSERT_EQ(resourcemanager_release_group("g"), 0);
  // A resource file of the retina folder itself.
  write("retina/g_res.xml", xml);
  ASSERT_EQ(load_resource_from_xmlfile((dir_.path() + "/retina/g_res.xml").c_str()), 0);
  EXPECT_EQ(width("pic"), 8);
  ASSERT_EQ(resourcemanager_release_group("g"), 0);
  // Nothing falls back on a single-density screen, nor outside the resource folder.
  EXPECT_EQ(load_resource_from_xmlfile((dir_.path() + "/retina/missing_res.xml").c_str()), 0);
  // A file found in neither folder counts as success for the load, so the absent group is the only
  // sign of it.
  EXPECT_EQ(get_resource1("missing"), nullptr);
  platform::set_main_screen(platform::ScreenInfo());
  ASSERT_EQ(init_resource_path(), 0);
  std::remove(dir_.file("retina/g_res.xml").c_str());
  // g_res.xml still lies in the single-density folder, but with the density back at 1 it is not
  // used in place of the removed one. The load returns 0 and creates nothing.
  EXPECT_EQ(load_resource_from_xmlfile((dir_.path() + "/retina/g_res.xml").c_str()), 0);
  EXPECT_EQ(get_resource1("g"), nullptr);
}

TEST_F(ResourceManagerTest, FilesStayInsideTheResourceFolder) {
  qvtest::TempDir outside;
  // A proper picture, so when a path leading here gives no object, the reason is the path and not
  // the content.
  std::ofstream(outside.file("secret.bmp"), std::ios::binary) << bmp_bytes(1, 1, 0);
  // Goes up one level and down into the other temporary folder by its last name: a folder ending
  // in "/b" gives "../b/". This leads there when both lie in the same parent folder.
  std::string escape = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/";
  ASSERT_EQ(qv_mkdir(dir_.file("pics").c_str()), 0);
  write("pics/in.bmp", bmp_bytes(1, 1, 0xABCDEF));
  write("top.bmp", bmp_bytes(1, 1, 0x010203));

  // rootpath goes into the attribute of the root element and file into the entity. loads tells
  // whether the two together should give a picture.
  struct Case {
    std::string rootpath;
    std::string file;
    bool loads;
  };
  // Together with the 250-character file name in the last case this makes 550 characters, more
  // than the 512 that are allowed.
  std::string long_folder(300, 'd');
  // The case of "pics" with "../top.bmp" points at a file that exists within the resource folder
  // and is still refused, so it is the step upwards that counts and not where the path ends.
  const Case cases[] = {
      {"pics", "in.bmp", true},
      {"pics/", "in.bmp", true},
      {"", "top.bmp", true},
      {"", "pics/in.bmp", true},
      {"pics", "../top.bmp", false},
      {"", "../top.bmp", false},
      {"", "pics/../../x.bmp", false},
      {"", "pics\\..\\..\\top.bmp", false},
      {"..", "top.bmp", false},
      {escape, "secret.bmp", false},
      {"", escape + "secret.bmp", false},
      {"", outside.file("secret.bmp"), false},
      {outside.path(), "secret.bmp", false},
      {"", std::string(256, 'n') + ".bmp", false},
      // The base folder and file name must fit in the resource folder's length + 512 bytes.
      {long_folder, std::string(250, 'f'), false},
  };
  int n = 0;
  for (const Case &c : cases) {
    // A new group name for each case, so an object from an earlier case can never answer for this
    // one. The resource file itself is simply overwritten.
    std::string group = "g" + std::to_string(n++);
    // With an empty rootpath the attribute is left out altogether, not written as an empty one.
    std::string root = c.rootpath.empty() ? "" : " rootpath=\"" + c.rootpath + "\"";
    // Expected to be 0 for the refused paths too: the node is created, and only its picture is
    // lacking.
    ASSERT_EQ(load("p_res.xml", "<resources" + root + "><res id='" + group +
                                    "'><entity type='bitmap' filename='" + c.file +
                                    "'/></res></resources>"),
              0);
    resource *r = get_resource1(group.c_str());
    ASSERT_NE(r, nullptr) << group;
    EXPECT_EQ(get_resouece_data(r, nullptr) != nullptr, c.loads) << c.rootpath << " " << c.file;
  }
}

TEST_F(ResourceManagerTest, BrokenResourceFilesFailCleanly) {
  write("pic.bmp", bmp_bytes(2, 2, 0x123456));
  // A file that does not exist is no error while a manager is running, and neither is a null path.
  // Without a manager the same call gives -1, as the lifecycle test shows.
  EXPECT_EQ(load_resource_from_xmlfile(dir_.file("missing_res.xml").c_str()), 0);
  EXPECT_EQ(load_resource_from_xmlfile(nullptr), 0);

  // Pairs a text with the result that loading it must give, either the parse error or 0 when the
  // text is well formed but makes little sense.
  struct Case {
    const char *xml;
    int32_t result;
  };
  const Case cases[] = {
      {"", XML_SERVICE_ERR_PARSE},
      {"<resources><res id='a'><entity type='bitmap' filename='pic.bmp'/>", XML_SERVICE_ERR_PARSE},
      {"<resources><res id='a'></resources>", XML_SERVICE_ERR_PARSE},
      {"garbage\x01\x02", XML_SERVICE_ERR_PARSE},
      {"<resources><res id='a'><entity type='pen' color='0xZZ'/></res></resources><x/>",
       XML_SERVICE_ERR_PARSE},
      // Well-formed but odd: loads what makes sense, ignores the rest.
      {"<page><res id='a'/></page>", 0},
      {"<resources><res><res id='child'/></res><res id=''/></resources>", 0},
      {"<resources><entity type='pen'/><res id='b'><attribute type='pen'/></res></resources>", 0},
      {"<resources><res id='c'><entity type='texture' mode='multiple' style='9grid'>"
       "<attribute pos='9' filename='pic.bmp'/><attribute pos='-1'/><attribute pos='x'/>"
       "</entity><entity type='pen' width='-3' color='0x1234567890AB'/></res>"
       "<res id='huge'><entity type='bitmap' width='-5' height='99999999' zoom_mode='stretch' "
       "filename='pic.bmp'/></res>"
       "<res id='d'><entity type='bitmap'><entity type='pen'/></entity></res>"
       "<resources><res id='nested_resources'/></resources></resources>",
       0},
  };
  int n = 0;
  for (const Case &c : cases) {
    // Each text gets a file of its own, and nothing is released in between, so the checks below
    // see what all the cases together have left.
    EXPECT_EQ(load("bad" + std::to_string(n++) + "_res.xml", c.xml), c.result) << c.xml;
  }
  // What was read before a parse error stays loaded, and uninit frees it all.
  ASSERT_NE(get_resource1("a"), nullptr);
  EXPECT_NE(get_resource1("b"), nullptr);
  // The pen of b was described by an attribute element and not by an entity, so the node exists
  // but holds no object.
  EXPECT_EQ(get_resouece_data(get_resource1("b"), nullptr), nullptr);
  // A resource without an id is passed over together with its children, so "child" does not move
  // up to the top level.
  EXPECT_EQ(get_resource1("child"), nullptr);
  EXPECT_EQ(get_resource1("nested_resources"), nullptr);
  // Only the node is checked here. Its texture positions 9, -1 and x fit no piece, and loading
  // them must simply not fail.
  EXPECT_NE(get_resource1("c"), nullptr);
  // A picture may not be zoomed beyond what a loader accepts.
  ASSERT_NE(get_resource1("huge"), nullptr);
  // A height of 99999999 is refused instead of being tried, and the node stays without a picture.
  EXPECT_EQ(get_resouece_data(get_resource1("huge"), nullptr), nullptr);
}

// Does without the fixture because it has to see the calls while no manager is running, which
// SetUp would prevent.
TEST(ResourceManagerLifecycle, UninitFreesEverythingAndAllowsANewManager) {
  ASSERT_EQ(eui_mtree_alloctor_init(), 0);
  // Only the lack of a manager gives -1; with one running, a missing file gives 0.
  EXPECT_EQ(load_resource_from_xmlfile("/nonexistent_res.xml"), -1);
  EXPECT_EQ(get_resource1("x"), nullptr);
  ASSERT_EQ(resourcemanager_init(0), 0);
  // Never added to the tree, so uninit does not reach it. The test still owns it and has to
  // destroy it below, which works without a manager.
  resource *r = resourcemanager_create_resource("detached");
  EXPECT_EQ(resourcemanager_uninit(), 0);
  // Removing and adding need the tree of a running manager, so both report -1 now.
  EXPECT_EQ(resourcemanager_remove_resource(r), -1);
  EXPECT_EQ(resourcemanager_add_resource_child(r, nullptr), -1);
  resourcemanager_destroy_resource(r);
  // Ending a manager that is not there is allowed and gives 0.
  EXPECT_EQ(resourcemanager_uninit(), 0);
  ASSERT_EQ(resourcemanager_init(0), 0);
  EXPECT_EQ(resourcemanager_uninit(), 0);
  eui_mtree_alloctor_uninit();
}

// Fonts, logical fonts and text environments, through the text engine over the system's faces.
class ResourceTextTest : public texttest::TextEngineSuite {
 protected:
  void SetUp() override {
    // The program's own resource folder of this source tree.
    env_.set("LUMBRA_RESOURCES", nullptr);
    env_.set("LUMBRA_HOME", (home_.path() + "/home").c_str());
    ASSERT_EQ(init_resource_path(), 0);
    ASSERT_EQ(eui_mtree_alloctor_init(), 0);
    ASSERT_EQ(resourcemanager_init(1 << 20), 0);
  }
  void TearDown() override {
    // The manager goes first, because its text environments hold fonts of the text engine. The
    // base class has its turn at the very end.
    EXPECT_EQ(resourcemanager_uninit(), 0);
    eui_mtree_alloctor_uninit();
    uninit_resource_path();
    TextEngineSuite::TearDown();
  }
  qvtest::TempDir home_;
  qvtest::EnvGuard env_;
};

TEST_F(ResourceTextTest, CommonResourcesGiveTheNamedTextEnvironments) {
  std::string common = std::string(get_resource_path()) + "common_res.xml";
  // Loads the real common_res.xml of the program, so the names and values checked here have to be
  // kept in step with its content.
  ASSERT_EQ(load_resource_from_xmlfile(common.c_str()), 0);
  resource *r = get_resource2("fonts", "16_white_center_bold");
  ASSERT_NE(r, nullptr);
  int32_t type = 0;
  auto *env = static_cast<textenv *>(get_resouece_data(r, &type));
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(type, RESOURCE_TYPE_TEXTENV);
  // A text environment is entered with size 0, so however many are loaded they add nothing to the
  // total.
  EXPECT_EQ(r->size, 0);
  EXPECT_EQ(env->text_color, 0xFFFFFFFFu);
  EXPECT_EQ(env->bk_mode, 0);
  EXPECT_EQ(QX_GetTextAlignment(env), 0x81);
  ASSERT_NE(env->fnt, nullptr);
  EXPECT_EQ(env->fnt->lf.height, 16);
  EXPECT_EQ(env->fnt->lf.weight, 700);

  // It draws: white ink on a black bitmap, centred.
  texttest::BitmapPtr b = texttest::make_bitmap(200, 40, 0xFF000000);
  rect area = {0, 0, 200, 40};
  // The 6 is the length of "Lumbra".
  EXPECT_EQ(draw_text_single_line(b.get(), env, "Lumbra", 6, &area), 0);
  rect ink = texttest::ink_box(b.get(), 0xFF000000);
  EXPECT_FALSE(is_rect_empty(&ink));
  // The middle of the ink may lie at most 3 pixels from 100, the middle of the 200-pixel bitmap,
  // as glyph shapes are seldom symmetric.
  EXPECT_LT(std::abs((ink.left + ink.right) / 2 - 100), 4);

  // Every environment of the group is made; alignments with a vertical part are numbers.
  int32_t count = 0;
  // Walks the tree nodes directly, since no lookup function lists children. The data of each node
  // is the resource that belongs to it.
  for (eui_mtree_node *n = get_resource1("fonts")->node->first_child; n != nullptr; n = n->next) {
    auto *child = static_cast<resource *>(n->data);
    EXPECT_NE(get_resouece_data(child, &type), nullptr) << child->name;
    EXPECT_EQ(type, RESOURCE_TYPE_TEXTENV) << child->name;
    ++count;
  }
  // A lower bound, so environments can be added to the resource file without touching the test.
  EXPECT_GE(count, 60);
  auto *top = static_cast<textenv *>(
      get_resouece_data(get_resource2("fonts", "12_gray_center_top"), nullptr));
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(QX_GetTextAlignment(top), 0x85);
  EXPECT_EQ(top->text_color, 0xFF808080u);
}

TEST_F(ResourceTextTest, FontsLogicalFontsAndEnvironmentOptions) {
  qvtest::TempDir dir;
  std::string path = dir.file("t_res.xml");
  std::ofstream(path) << R"(<resources><res id="t">
    <res id="font"><entity type="font" height="20" width="1" face="ignored"/></res>
    <res id="logfont"><entity type="logfont" height="14"/></res>
    <res id="default"><entity type="textenv" color="0x80112233" bgcolor="0x00445566"
                              align="right" linespace="6"/></res>
    <res id="numbered"><entity type="textenv" height="12" align="10"/></res>
  </res></resources>)";
  ASSERT_EQ(load_resource_from_xmlfile(path.c_str()), 0);
  int32_t type = 0;
  auto *f = static_cast<font *>(get_resouece_data(get_resource2("t", "font"), &type));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(type, RESOURCE_TYPE_FONT);
  EXPECT_EQ(f->lf.height, 20);
  // The entity's width="1" comes out as weight 700. The logical font below gives no width and gets
  // 400.
  EXPECT_EQ(f->lf.weight, 700);
  auto *lf = static_cast<logfont *>(get_resouece_data(get_resource2("t", "logfont"), &type));
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(type, RESOURCE_TYPE_LOGFONT);
  EXPECT_EQ(lf->height, 14);
  EXPECT_EQ(lf->weight, 400);
  // Without a height the engine's default font; colours are made opaque.
  auto *env = static_cast<textenv *>(get_resouece_data(get_resource2("t", "default"), nullptr));
  ASSERT_NE(env, nullptr);
  // Compares pointers: the environment uses the engine's own default font and not a copy with the
  // same values.
  EXPECT_EQ(env->fnt, QX_GetDefaultFont());
  // The alpha in the file is overruled either way: 0x80112233 becomes 0xFF112233 and 0x00445566
  // becomes 0xFF445566. Pens keep theirs.
  EXPECT_EQ(env->text_color, 0xFF112233u);
  EXPECT_EQ(env->bk_color, 0xFF445566u);
  EXPECT_EQ(QX_GetTextAlignment(env), 0x82);
  EXPECT_EQ(get_textenv_linespace(env), 6);
  auto *numbered =
      static_cast<textenv *>(get_resouece_data(get_resource2("t", "numbered"), nullptr));
  ASSERT_NE(numbered, nullptr);
  // A number is taken as it stands and combined with 0x80: 10 is 0x0A, which gives 0x8A.
  EXPECT_EQ(QX_GetTextAlignment(numbered), 0x8A);
  // Releasing the group releases the fonts (LeakSanitizer checks nothing stays).
  resourcemanager_destroy_resource(get_resource1("t"));
}

}  // namespace
