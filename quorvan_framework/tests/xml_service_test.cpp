// The XML reader: nodes and contexts handed from start callbacks to the element's later
// callbacks, text trimming and joining, CDATA, file pieces and failures.
#include "xml_service/xml_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "xml_service/xml_reader.h"

namespace {

// Records every callback as one line; each element's node is a pointer into `names` so that
// later callbacks can say which element they were given.
struct Recorder {
  std::vector<std::string> events;
  std::deque<std::string> names;  // addresses stay valid as it grows

  static Recorder *of(void *user) { return static_cast<Recorder *>(user); }
  static std::string node_name(void *node) {
    return node != nullptr ? *static_cast<std::string *>(node) : "-";
  }

  static int32_t start(void *user, void *parent, uintptr_t parent_context, int32_t depth,
                       const char *name, void **node, uintptr_t *context) {
    Recorder *r = of(user);
    r->names.emplace_back(name);
    *node = &r->names.back();
    *context = parent_context + 1;
    r->events.push_back("start " + std::string(name) + " d" + std::to_string(depth) + " parent " +
                        node_name(parent) + " c" + std::to_string(parent_context));
    return 0;
  }
  static int32_t start_attr(void *user, void *parent, uintptr_t parent_context, int32_t depth,
                            const char *name, const char **attributes, int32_t count, void **node,
                            uintptr_t *context) {
    Recorder *r = of(user);
    std::string line = "start " + std::string(name) + " d" + std::to_string(depth) + " parent " +
                       node_name(parent) + " n" + std::to_string(count);
    for (int32_t i = 0; i < count; ++i)
      line += " " + std::string(attributes[2 * i]) + "=" + attributes[2 * i + 1];
    r->events.push_back(line);
    r->names.emplace_back(name);
    *node = &r->names.back();
    *context = parent_context + 10;
    return 0;
  }
  static int32_t attribute(void *user, void *node, uintptr_t context, int32_t depth,
                           const char *name, const char *value) {
    of(user)->events.push_back("attr " + node_name(node) + " c" + std::to_string(context) + " d" +
                               std::to_string(depth) + " " + name + "=" + value);
    return 0;
  }
  static int32_t value(void *user, void *node, uintptr_t context, int32_t depth, const char *text) {
    of(user)->events.push_back("value " + node_name(node) + " c" + std::to_string(context) + " d" +
                               std::to_string(depth) + " [" + text + "]");
    return 0;
  }
  static int32_t end(void *user, void *node, uintptr_t context, int32_t depth, const char *name) {
    of(user)->events.push_back("end " + std::string(name) + " " + node_name(node) + " c" +
                               std::to_string(context) + " d" + std::to_string(depth));
    return 0;
  }
};

// Only the value callbacks, as "element=text".
std::vector<std::string> values_of(const std::string &xml, int32_t *result = nullptr) {
  std::vector<std::string> out;
  xml_service *service = create_xml_service();
  EXPECT_NE(service, nullptr);
  struct Ctx {
    static int32_t start(void *, void *, uintptr_t, int32_t, const char *name, void **node,
                         uintptr_t *) {
      *node = const_cast<char *>(name);  // only read before the element ends
      return 0;
    }
    static int32_t value(void *user, void *, uintptr_t, int32_t, const char *text) {
      static_cast<std::vector<std::string> *>(user)->push_back(text);
      return 0;
    }
  };
  int32_t r = read_xml_buffer(service, xml.data(), static_cast<int32_t>(xml.size()), &out,
                              Ctx::start, nullptr, nullptr, Ctx::value);
  if (result != nullptr) *result = r;
  destroy_xml_service(service);
  return out;
}

std::vector<std::string> record_buffer(const std::string &xml, int32_t *result) {
  Recorder rec;
  xml_service *service = create_xml_service();
  EXPECT_NE(service, nullptr);
  *result = read_xml_buffer(service, xml.data(), static_cast<int32_t>(xml.size()), &rec,
                            Recorder::start, Recorder::end, Recorder::attribute, Recorder::value);
  destroy_xml_service(service);
  return rec.events;
}

TEST(XmlService, NodesAndContextsReachEveryCallbackOfTheirElement) {
  int32_t result = -1;
  auto events = record_buffer("<a k='1' j='2'> x <b m='3'>y</b> z </a>", &result);
  EXPECT_EQ(result, XML_SERVICE_OK);
  std::vector<std::string> expected = {
      "start a d0 parent - c0", "attr a c1 d0 k=1",  "attr a c1 d0 j=2", "start b d1 parent a c1",
      "attr b c2 d1 m=3",       "value b c2 d1 [y]", "end b b c2 d1",    "end a a c1 d0",
  };
  EXPECT_EQ(events, expected);
}

// Deep nesting grows the open-element stack while it is in use; every end still gets its own
// element's node and context, and a second read on the same service starts from an empty stack.
TEST(XmlService, DeepNestingKeepsEachElementsNodeAcrossGrowthAndReads) {
  constexpr int kDepth = 300;
  std::string xml;
  for (int i = 0; i < kDepth; ++i) xml += "<e" + std::to_string(i) + ">";
  xml += "t";
  for (int i = kDepth - 1; i >= 0; --i) xml += "</e" + std::to_string(i) + ">";
  xml += "<tail/>";  // a second root: the first read fails here, with its stack left full
  xml_service *service = create_xml_service();
  for (int round = 0; round < 2; ++round) {
    Recorder rec;
    int32_t size = static_cast<int32_t>(xml.size()) - (round == 0 ? 0 : 7);
    int32_t result = read_xml_buffer(service, xml.data(), size, &rec, Recorder::start,
                                     Recorder::end, nullptr, Recorder::value);
    EXPECT_EQ(result, round == 0 ? XML_SERVICE_ERR_PARSE : XML_SERVICE_OK);
    ASSERT_EQ(rec.events.size(), 2u * kDepth + 1) << "round " << round;
    EXPECT_EQ(rec.events[kDepth - 1], "start e299 d299 parent e298 c299");
    EXPECT_EQ(rec.events[kDepth], "value e299 c300 d299 [t]");
    for (int i = 0; i < kDepth; ++i) {
      std::string n = std::to_string(i);
      EXPECT_EQ(rec.events[2 * kDepth - i],
                "end e" + n + " e" + n + " c" + std::to_string(i + 1) + " d" + n);
    }
  }
  destroy_xml_service(service);
}

TEST(XmlService, AllAttributesStyleCountsPairs) {
  Recorder rec;
  xml_service *service = create_xml_service();
  std::string xml = "<r><e type='textenv' height='16'/><f/></r>";
  ASSERT_EQ(read_xml_buffer(service, xml.data(), static_cast<int32_t>(xml.size()), &rec, nullptr,
                            Recorder::end, nullptr, nullptr),
            XML_SERVICE_OK);
  destroy_xml_service(service);
  // Without a start callback nothing is pushed: the end callbacks get no node.
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"end e - c0 d1", "end f - c0 d1", "end r - c0 d0"}));
}

TEST(XmlService, TextTrimmingAndJoining) {
  struct Case {
    const char *xml;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"<a>  one   two  </a>", {"one   two"}},
      // expat hands "x ", "&", " y" over as three pieces.
      {"<a>x &amp; y</a>", {"x & y"}},
      {"<a>x&amp;y</a>", {"x&y"}},
      // Each line end comes as a piece of its own; it still separates the words.
      {"<a>one\ntwo\r\n  three</a>", {"one two three"}},
      {"<a>\n   \n</a>", {}},
      {"<a>p<![CDATA[ q ]]>r</a>", {" q "}},
      // Text before a child is dropped, text after it ignored.
      {"<a>before<b>in</b>after</a>", {"in"}},
      // A child starting after its parent's CDATA section delivers no text; the parent's
      // section is text before a child, so it is dropped too.
      {"<a><![CDATA[c]]><b>lost</b></a>", {}},
      {"<a><![CDATA[]]></a>", {}},
      {"<a><![CDATA[one]]><![CDATA[ two ]]></a>", {" two "}},
  };
  for (const Case &c : cases) {
    int32_t result = -1;
    EXPECT_EQ(values_of(c.xml, &result), c.values) << c.xml;
    EXPECT_EQ(result, XML_SERVICE_OK) << c.xml;
  }
}

// The value callback can ask the reader for its text's length instead of measuring it: trimmed,
// joined, CDATA and heap texts alike; outside a value callback the answer is 0.
TEST(XmlService, ValueLengthIsTheLengthOfTheTextHandedOver) {
  struct Seen {
    xml_service *service;
    std::vector<std::string> texts;
    std::vector<int32_t> lengths;
    int32_t length_at_start = -1;
    static int32_t start(void *user, void *, uintptr_t, int32_t, const char *, void **,
                         uintptr_t *) {
      auto *s = static_cast<Seen *>(user);
      s->length_at_start = std::max(s->length_at_start, xml_service_value_length(s->service));
      return 0;
    }
    static int32_t value(void *user, void *, uintptr_t, int32_t, const char *text) {
      auto *s = static_cast<Seen *>(user);
      s->texts.push_back(text);
      s->lengths.push_back(xml_service_value_length(s->service));
      return 0;
    }
  };
  const std::string heap(700, 'h');
  const std::string xml = "<r><a>  one \n two  </a><b>x &amp; y</b><c><![CDATA[ q ]]></c><d>" +
                          heap + "</d><e/><f>z</f></r>";
  Seen seen{create_xml_service(), {}, {}};
  ASSERT_NE(seen.service, nullptr);
  ASSERT_EQ(read_xml_buffer(seen.service, xml.data(), static_cast<int32_t>(xml.size()), &seen,
                            Seen::start, nullptr, nullptr, Seen::value),
            XML_SERVICE_OK);
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"one two", "x & y", " q ", heap, "z"}));
  ASSERT_EQ(seen.lengths.size(), seen.texts.size());
  for (size_t i = 0; i < seen.texts.size(); ++i)
    EXPECT_EQ(seen.lengths[i], static_cast<int32_t>(seen.texts[i].size())) << seen.texts[i];
  EXPECT_EQ(seen.length_at_start, 0);
  EXPECT_EQ(xml_service_value_length(seen.service), 0);
  EXPECT_EQ(xml_service_value_length(nullptr), 0);
  destroy_xml_service(seen.service);
}

TEST(XmlService, LongTextMovesToTheHeapAndArrivesWhole) {
  std::string small(300, 'a');
  EXPECT_EQ(values_of("<a>" + small + "</a>"), std::vector<std::string>{small});
  // Many pieces (entity references) growing the heap buffer several times.
  std::string xml = "<a>";
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    xml += "w" + std::to_string(i) + "&lt;";
    expected += "w" + std::to_string(i) + "<";
  }
  xml += "</a><b>short</b>";
  auto values = values_of("<r>" + xml + "</r>");
  EXPECT_EQ(values, (std::vector<std::string>{expected, "short"}));
}

TEST(XmlService, MalformedDocumentsFailAfterTheWellFormedPrefix) {
  int32_t result = -1;
  auto events = record_buffer("<a><b>y</b><c>z</a>", &result);
  EXPECT_EQ(result, XML_SERVICE_ERR_PARSE);
  EXPECT_EQ(events, (std::vector<std::string>{"start a d0 parent - c0", "start b d1 parent a c1",
                                              "value b c2 d1 [y]", "end b b c2 d1",
                                              "start c d1 parent a c1"}));

  const char *malformed[] = {
      "",
      "   ",
      "<a>",
      "<a></b>",
      "<a x='1' x='2'/>",
      "<a>&undefined;</a>",
      "<a/><b/>",
      "<a><![CDATA[open</a>",
      "<?xml version='1.0'?><a attr=noquotes/>",
      "\x01\x02\x03garbage",
      "<a>\xff\xfe</a>",
      "<!DOCTYPE a [<!ENTITY e '&e;'>]><a>&e;</a>",
  };
  for (const char *xml : malformed) {
    record_buffer(xml, &result);
    EXPECT_EQ(result, XML_SERVICE_ERR_PARSE) << xml;
  }
}

// A sink that keeps its own frames (as the catalogue's does) and takes lent texts: its starts
// with their attributes, and its ends with their texts, one line each.
struct OwnFramesSink {
  static constexpr bool kTakesLentText = true;
  static constexpr bool kKeepsOwnFrames = true;
  std::vector<std::string> *events;

  void start(int32_t depth, const char *name, const char **attributes) {
    std::string line = "start " + std::string(name) + " d" + std::to_string(depth);
    for (int32_t i = 0; attributes[i] != nullptr; i += 2)
      line += " " + std::string(attributes[i]) + "=" + attributes[i + 1];
    events->push_back(line);
  }
  void end(int32_t depth, const char *text, int32_t length) {
    std::string line = "end d" + std::to_string(depth);
    if (text != nullptr) line += " [" + std::string(text, static_cast<size_t>(length)) + "]";
    if (text == nullptr && length != 0) line += " length without a text";
    events->push_back(line);
  }
};

std::vector<std::string> own_frames_events(const std::string &xml, int32_t *result) {
  std::vector<std::string> events;
  xml_reader::reader<OwnFramesSink> reader;
  xml_reader::init_state(&reader.s);
  reader.sink.events = &events;
  *result = xml_reader::read_buffer(&reader, xml.data(), static_cast<int32_t>(xml.size()));
  xml_reader::free_state(&reader.s);
  return events;
}

// The same document through the callback reader, in the lines above: each element's value is
// put on its end's line.
std::vector<std::string> callback_events(const std::string &xml, int32_t *result) {
  struct Lines {
    std::vector<std::string> events;
    std::string text;
    static Lines *of(void *user) { return static_cast<Lines *>(user); }
    static int32_t start(void *user, void *, uintptr_t, int32_t depth, const char *name, void **,
                         uintptr_t *) {
      of(user)->events.push_back("start " + std::string(name) + " d" + std::to_string(depth));
      return 0;
    }
    static int32_t attribute(void *user, void *, uintptr_t, int32_t, const char *name,
                             const char *value) {
      of(user)->events.back() += " " + std::string(name) + "=" + value;
      return 0;
    }
    static int32_t value(void *user, void *, uintptr_t, int32_t, const char *text) {
      of(user)->text = " [" + std::string(text) + "]";
      return 0;
    }
    static int32_t end(void *user, void *, uintptr_t, int32_t depth, const char *) {
      Lines *l = of(user);
      l->events.push_back("end d" + std::to_string(depth) + l->text);
      l->text.clear();
      return 0;
    }
  };
  Lines lines;
  xml_service *service = create_xml_service();
  EXPECT_NE(service, nullptr);
  *result = read_xml_buffer(service, xml.data(), static_cast<int32_t>(xml.size()), &lines,
                            Lines::start, Lines::end, Lines::attribute, Lines::value);
  destroy_xml_service(service);
  return lines.events;
}

// A sink that keeps its own frames sees what the callbacks see: the same starts, attributes and
// depths, and each end with the text the value callback gets (trimmed, joined, CDATA, lent from
// expat's buffer or collected, long), over nesting deeper than any first stack, and up to the
// same failure.
TEST(XmlService, ASinkKeepingItsOwnFramesGetsWhatTheCallbacksGet) {
  std::string deep;
  for (int i = 0; i < 80; ++i) deep += "<e" + std::to_string(i) + " i='" + std::to_string(i) + "'>";
  deep += " t ";
  for (int i = 79; i >= 0; --i) deep += "</e" + std::to_string(i) + ">";
  const std::string documents[] = {
      "<a k='1' j='2'> x <b m='3'>y</b> z </a>",
      "<a>  one   two  </a>",
      "<a>x &amp; y</a>",
      "<a>one\ntwo\r\n  three</a>",
      "<a>\n   \n</a>",
      "<a>p<![CDATA[ q ]]>r</a>",
      "<a>before<b>in</b>after</a>",
      "<a><![CDATA[c]]><b>lost</b></a>",
      "<a><![CDATA[one]]><![CDATA[ two ]]></a>",
      "<r><a><![CDATA[ x ]]></a><b> y </b></r>",
      "<r><e/><f></f><g>plain</g><h> padded </h></r>",
      "<r><v>" + std::string(700, 'h') + "</v><w>a &lt; b</w></r>",
      deep,
      "<a><b>y</b><c>z</a>",
      "<a>",
  };
  for (const std::string &xml : documents) {
    int32_t own_result = -1, callback_result = -2;
    const auto own = own_frames_events(xml, &own_result);
    EXPECT_EQ(own, callback_events(xml, &callback_result)) << xml;
    EXPECT_EQ(own_result, callback_result) << xml;
  }
  int32_t result = -1;
  EXPECT_EQ(own_frames_events("<a k='1'> x <b>y</b> z </a>", &result),
            (std::vector<std::string>{"start a d0 k=1", "start b d1", "end d1 [y]", "end d0"}));
  EXPECT_EQ(result, XML_SERVICE_OK);
}

TEST(XmlService, ANullServiceReportsNoParser) {
  EXPECT_EQ(read_xml_buffer(nullptr, "<a/>", 4, nullptr, nullptr, nullptr, nullptr, nullptr),
            XML_SERVICE_ERR_NO_PARSER);
  EXPECT_EQ(read_xml_file(nullptr, "x", 1, nullptr, nullptr, nullptr, nullptr, nullptr),
            XML_SERVICE_ERR_NO_PARSER);
  EXPECT_EQ(destroy_xml_service(nullptr), 0);
}

class XmlFile : public ::testing::Test {
 protected:
  std::string write(const std::string &name, const std::string &content) {
    std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  qvtest::TempDir dir_;
};

// A document of some 1.3 MB: a text across the first piece boundaries, then a 1 MiB attribute
// that stays an unfinished token over several growing pieces.
std::string long_document() {
  std::string xml = "<root>";
  for (int i = 0; xml.size() < 60000; ++i)
    xml += "<item id='" + std::to_string(i) + "'>text " + std::to_string(i) + "</item>\n";
  xml += "<v>  " + std::string(100000, 'a') + " &amp; " + std::string(100000, 'b') + "  </v>";
  xml += "<big value='" + std::string(1 << 20, 'c') + "'/>";
  return xml + "</root>";
}

std::vector<std::string> events_from_file(const std::string &path) {
  Recorder rec;
  xml_service *service = create_xml_service();
  EXPECT_EQ(read_xml_file(service, path.c_str(), 0, &rec, Recorder::start, Recorder::end,
                          Recorder::attribute, Recorder::value),
            XML_SERVICE_OK);
  destroy_xml_service(service);
  return rec.events;
}

// Feeds content to a pipe, whose size the reader cannot know ahead, and reads it.
std::vector<std::string> events_from_pipe(const std::string &fifo, const std::string &content) {
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << content; });
  std::vector<std::string> events = events_from_file(fifo);
  writer.join();
  return events;
}

TEST_F(XmlFile, FilesAndPipesReadAsFromOneBuffer) {
  const std::string xml = long_document();
  Recorder whole;
  xml_service *service = create_xml_service();
  ASSERT_EQ(read_xml_buffer(service, xml.data(), static_cast<int32_t>(xml.size()), &whole,
                            Recorder::start, Recorder::end, Recorder::attribute, Recorder::value),
            XML_SERVICE_OK);
  destroy_xml_service(service);
  ASSERT_GT(whole.events.size(), 3000u);
  // A file of known size is read whole; a pipe in pieces of 64 KiB, 448 KiB, then the rest,
  // with the long attribute open across the last boundary.
  EXPECT_TRUE(events_from_file(write("long.xml", xml)) == whole.events);
  EXPECT_TRUE(events_from_pipe(dir_.file("long.pipe"), xml) == whole.events);

  // Through a pipe: two full 64 KiB pieces, the second ending exactly at the end, then an empty
  // final piece.
  const std::string text(2 * 64 * 1024 - 15, 'x');
  const std::string exact = "<r><v>" + text + "</v></r>\n";
  ASSERT_EQ(exact.size(), 2u * 64 * 1024);
  std::vector<std::string> events = events_from_pipe(dir_.file("exact.pipe"), exact);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_TRUE(events[2] == "value v c2 d1 [" + text + "]");
}

TEST_F(XmlFile, AllAttributesStyleFromAFile) {
  std::string path = write("res.xml",
                           "<resources rootpath='p'><res id='fonts' loadmode='share'/>"
                           "</resources>");
  Recorder rec;
  xml_service *service = create_xml_service();
  EXPECT_EQ(read_xml_file_ex(service, path.c_str(), 0, &rec, Recorder::start_attr, Recorder::end,
                             Recorder::value),
            XML_SERVICE_OK);
  destroy_xml_service(service);
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"start resources d0 parent - n1 rootpath=p",
                                      "start res d1 parent resources n2 id=fonts loadmode=share",
                                      "end res res c20 d1", "end resources resources c10 d0"}));
}

TEST_F(XmlFile, MissingTruncatedAndEmptyFilesAreErrors) {
  xml_service *service = create_xml_service();
  Recorder rec;
  EXPECT_EQ(read_xml_file(service, dir_.file("missing.xml").c_str(), 0, &rec, Recorder::start,
                          Recorder::end, nullptr, nullptr),
            XML_SERVICE_ERR_OPEN);
  EXPECT_EQ(read_xml_file(service, nullptr, 0, &rec, nullptr, nullptr, nullptr, nullptr),
            XML_SERVICE_ERR_OPEN);
  EXPECT_TRUE(rec.events.empty());
  destroy_xml_service(service);

  // A directory opens but cannot be read.
  service = create_xml_service();
  EXPECT_EQ(read_xml_file_ex(service, dir_.path().c_str(), 0, &rec, nullptr, nullptr, nullptr),
            XML_SERVICE_ERR_READ);
  destroy_xml_service(service);

  std::string long_doc = "<r>";
  for (int i = 0; i < 200; ++i) long_doc += "<item id='" + std::to_string(i) + "'>text</item>";
  const std::string files[] = {"", long_doc, long_doc.substr(0, 1500)};
  int n = 0;
  for (const std::string &content : files) {
    std::string path = write("bad" + std::to_string(n++) + ".xml", content);
    service = create_xml_service();
    rec.events.clear();
    EXPECT_EQ(read_xml_file(service, path.c_str(), 0, &rec, Recorder::start, Recorder::end, nullptr,
                            Recorder::value),
              XML_SERVICE_ERR_PARSE);
    destroy_xml_service(service);
  }
  // The truncated document delivered what came before the cut.
  EXPECT_FALSE(rec.events.empty());
}

}  // namespace
