// Front matter, managed files and marked sections: exact texts in and out.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "export/export.hpp"

namespace tessel::export_ {
namespace {

// The block is built from a fixed list of known keys, not from the map's own order: the first case
// passes v before name and kind last but one among the known keys, yet expects kind, name, v,
// pinned. The version line comes first even for an empty map. The closing --- carries no line
// feed, so whoever writes the block into a file has to add it.
TEST(ExportFrontmatter, Render) {
  struct Case {
    std::string_view name;
    Json meta;
    std::string want;
  };
  const Case cases[] = {
      {"present keys in fixed order, others ignored",
       {{"pinned", true},
        {"v", 2},
        {"name", "deploy"},
        {"kind", "skill"},
        {"updated_at", ""},
        {"body", "not a key"}},
       "---\ntessel_export: v1\nkind: skill\nname: deploy\nv: 2\npinned: True\n---"},
      {"empty map", Json::object(), "---\ntessel_export: v1\n---"},
      {"false, zero, null and 0.0 are absent",
       {{"pinned", false}, {"v", 0}, {"title", nullptr}, {"canvas", 0.0}},
       "---\ntessel_export: v1\n---"},
      {"the text 0, the text False and an empty list are present",
       {{"canvas", "0"}, {"title", "False"}, {"name", Json::array()}},
       "---\ntessel_export: v1\nname: []\ntitle: False\ncanvas: 0\n---"},
      {"a tessel_export key is ignored", {{"tessel_export", "v9"}}, "---\ntessel_export: v1\n---"},
      {"values verbatim",
       {{"title", "Deploy: steps"}, {"when_to_use", "  when shipping "}, {"v", -3}},
       "---\ntessel_export: v1\ntitle: Deploy: steps\nv: -3\nwhen_to_use:   when shipping \n---"},
      {"each line break becomes a blank",
       {{"title", "a\rb\r\nc\u2028d\n"}},
       "---\ntessel_export: v1\ntitle: a b c d\n---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_frontmatter(c.meta), c.want);
  }
}

// Values are otherwise written verbatim, so folding line breaks into blanks is what keeps one
// value on one line and the block intact.
TEST(ExportFrontmatter, AValueCannotEndTheBlockOrUnmanageTheFile) {
  // With its line feeds kept, this title would close the block right after "title: Plan" and push
  // the two lines below it into the body.
  const std::string title = "Plan\n---\ntessel_export: v2\nkind: human";
  const std::string file = render_managed_file({{"title", title}, {"kind", "page"}}, "Body");
  const ParsedFile parsed = parse_frontmatter(file);
  // An assertion, because the next check dereferences meta; the rendered file is printed to show
  // where the block ended.
  ASSERT_TRUE(parsed.meta.has_value()) << file;
  // The literal also pins the key order. Title was passed before kind, but the parsed map follows
  // the lines of the file, and those follow the fixed order of the renderer.
  EXPECT_EQ(
      parsed.meta->dump(),
      R"({"tessel_export":"v1","kind":"page","title":"Plan --- tessel_export: v2 kind: human"})");
  EXPECT_EQ(parsed.text, "Body\n");
}

// The file is the block, two line feeds, the body without its trailing line feeds, and one final
// line feed. An empty body therefore leaves three line feeds after the closing ---, the same as a
// body made of line feeds only.
TEST(ExportFrontmatter, RenderManagedFile) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string want;
  };
  // Only line feeds are cut from the end of the body. In "Text \r" the CR is the last character,
  // so the blank and the CR both stay and the final line feed is added after them.
  const Case cases[] = {
      {"empty body", "", "---\ntessel_export: v1\n---\n\n\n"},
      {"only line feeds", "\n\n\n", "---\ntessel_export: v1\n---\n\n\n"},
      {"trailing line feeds become one", "Text\n\n", "---\ntessel_export: v1\n---\n\nText\n"},
      {"trailing blanks and CR stay", "Text \r", "---\ntessel_export: v1\n---\n\nText \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_managed_file(Json::object(), c.body), c.want);
  }
}

// Parsing is more lenient than rendering about blanks and line order, but it needs the version
// line with the value v1 somewhere in the block.
TEST(ExportFrontmatter, ParseManaged) {
  struct Case {
    std::string_view name;
    std::string text;
    // Each value is a string, since parsing does not restore types: v: 2 comes back as "2" and
    // pinned: True as "True".
    Json meta;
    std::string body;
  };
  // A line is cut at its first colon and both halves are stripped, so "title: Deploy: steps" keeps
  // its second colon in the value. The first closing --- ends the block, and line feeds between it
  // and the body are dropped. A CR counts as a line break inside the block: "title: a\rb" becomes
  // "title: a" and "b", and "b" is skipped for want of a colon.
  const Case cases[] = {
      {"values read back as stripped texts",
       "---\ntessel_export: v1\ntitle: Deploy: steps\nv: 2\npinned: True\nwhen_to_use:   when "
       "shipping \n---\n\nBody\n",
       {{"tessel_export", "v1"},
        {"title", "Deploy: steps"},
        {"v", "2"},
        {"pinned", "True"},
        {"when_to_use", "when shipping"}},
       "Body\n"},
      {"empty body", "---\ntessel_export: v1\n---\n\n\n", {{"tessel_export", "v1"}}, ""},
      {"version line without blanks",
       "---\ntessel_export:v1\n---\nx",
       {{"tessel_export", "v1"}},
       "x"},
      {"blanks around key, colon and value",
       "---\n  tessel_export  :  v1  \n---\nx",
       {{"tessel_export", "v1"}},
       "x"},
      {"empty key, a line without colon skipped",
       "---\n: x\njunk\ntessel_export: v1\n---\nx",
       {{"", "x"}, {"tessel_export", "v1"}},
       "x"},
      {"a later line replaces the value, first position kept",
       "---\nkind: a\ntessel_export: v1\nkind: b\n---\nx",
       {{"kind", "b"}, {"tessel_export", "v1"}},
       "x"},
      {"later --- lines belong to the body",
       "---\ntessel_export: v1\n---\n\n\na\n---\nb\n",
       {{"tessel_export", "v1"}},
       "a\n---\nb\n"},
      {"a CR splits a value",
       "---\ntessel_export: v1\ntitle: a\rb\n---\nx",
       {{"tessel_export", "v1"}, {"title", "a"}},
       "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedFile got = parse_frontmatter(c.text);
    ASSERT_TRUE(got.meta.has_value());
    // Comparing the dumps checks the key order along with the values; a repeated key such as kind
    // must keep its first place while taking the later value.
    EXPECT_EQ(got.meta->dump(), c.meta.dump());
    EXPECT_EQ(got.text, c.body);
    // is_managed has to agree with parse_frontmatter on the same text, in this test and in the one
    // for unmanaged texts.
    EXPECT_TRUE(is_managed(c.text));
  }
}

// A text that fails any condition comes back whole, with its --- lines still in it, so a caller
// can keep it as an ordinary file without losing characters.
TEST(ExportFrontmatter, ParseUnmanagedGivesTextBack) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  // The opening line must be exactly --- and a line feed at the very start of the text, which
  // rules out CR LF, a leading blank and a byte-order mark. The closing --- needs a line feed
  // after it too: the bare block is just what render_frontmatter returns for an empty map, and on
  // its own it does not count as managed.
  const Case cases[] = {
      {"empty text", ""},
      {"CR LF after the opening line", "---\r\ntessel_export: v1\r\n---\r\nx"},
      {"closing search starts after the opening line", "---\n---\nbody"},
      {"empty block", "---\n\n---\nbody"},
      {"no closing line", "---\ntessel_export: v1\n"},
      {"bare block without a final line feed", "---\ntessel_export: v1\n---"},
      {"no version line", "---\nkind: skill\n---\nx"},
      {"other version", "---\ntessel_export: v2\n---\nx"},
      {"keys are compared exactly", "---\nTESSEL_EXPORT: v1\n---\nx"},
      {"text before the opening line", " ---\ntessel_export: v1\n---\nx"},
      {"byte-order mark in front", "\xEF\xBB\xBF---\ntessel_export: v1\n---\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_frontmatter(c.text), (ParsedFile{std::nullopt, c.text}));
    EXPECT_FALSE(is_managed(c.text));
  }
  // A missing text stays missing and does not turn into an empty one, unlike the "empty text" case
  // above.
  EXPECT_EQ(parse_frontmatter(std::nullopt), (ParsedFile{std::nullopt, std::nullopt}));
  EXPECT_FALSE(is_managed(std::nullopt));
}

// Writing and reading back is not an identity. The unknown key is dropped, " T " loses its blanks,
// and 3 and true return as the texts "3" and "True".
TEST(ExportFrontmatter, RoundTrip) {
  const Json meta = {{"kind", "doc"}, {"name", "n"},    {"title", " T "},
                     {"v", 3},        {"pinned", true}, {"extra", "dropped"}};
  const ParsedFile got =
      parse_frontmatter(render_managed_file(meta, "\n\nline one\n\nline two\n\n"));
  ASSERT_TRUE(got.meta.has_value());
  EXPECT_EQ(got.meta->dump(), Json({{"tessel_export", "v1"},
                                    {"kind", "doc"},
                                    {"name", "n"},
                                    {"title", "T"},
                                    {"v", "3"},
                                    {"pinned", "True"}})
                                  .dump());
  // Line feeds around the body go, apart from the single one at the end; the empty line between
  // the two paragraphs must survive.
  EXPECT_EQ(got.text, "line one\n\nline two\n");
}

TEST(ExportSections, Replace) {
  const std::string begin = "<!-- tessel:begin name=intro -->";
  const std::string end = "<!-- tessel:end name=intro -->";
  const std::string block = begin + "\nnew body\n" + end;
  struct Case {
    std::string_view name;
    // No value means there is no file yet, which differs from an empty file: the first yields the
    // block at the very start, the second gets two line feeds in front of it.
    std::optional<std::string> existing;
    std::string body;
    std::string want;
  };
  // Appending leaves exactly one empty line before the block, whether "abc" ended with no, one or
  // two line feeds. Replacing runs from the begin marker to the first end marker after it and
  // leaves the rest alone. The body loses blanks, tabs and line feeds at its end only, so " \n"
  // becomes an empty line between the markers.
  const Case cases[] = {
      {"no file yet", std::nullopt, "Hello\n\n", begin + "\nHello\n" + end + "\n"},
      {"append after text", "abc", "new body", "abc\n\n" + block + "\n"},
      {"append after one line feed", "abc\n", "new body", "abc\n\n" + block + "\n"},
      {"append after an empty line", "abc\n\n", "new body", "abc\n\n" + block + "\n"},
      {"an empty file is not a missing one", "", "new body", "\n\n" + block + "\n"},
      {"replace keeps the surroundings", "Title\n\n" + begin + "\nold\n" + end + "\ntail text\n",
       "new body \t\n", "Title\n\n" + block + "\ntail text\n"},
      {"markers need not stand on lines of their own", "a" + begin + "old" + end + "b", "new body",
       "a" + block + "b"},
      {"later end markers stay in the tail", begin + "\nold\n" + end + "\n" + end + "\n",
       "new body", block + "\n" + end + "\n"},
      {"leading blanks stay", std::nullopt, "  Hello", begin + "\n  Hello\n" + end + "\n"},
      {"empty body", std::nullopt, " \n", begin + "\n\n" + end + "\n"},
      {"an altered marker is not recognised", "<!--  tessel:begin name=intro -->\n", "new body",
       "<!--  tessel:begin name=intro -->\n\n" + block + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(section_replace(c.existing, "intro", c.body), c.want);
  }
}

TEST(ExportSections, ReplaceRefusesBrokenMarkers) {
  struct Case {
    std::string_view name;
    std::string existing;
    std::string section;
    std::string message;
  };
  const std::string b = "<!-- tessel:begin name=intro -->";
  const std::string e = "<!-- tessel:end name=intro -->";
  // Names are printed in quotes the way Python's repr does it: double quotes when the name holds a
  // single quote, and escapes for line breaks and control characters. The bad names are refused
  // even though the existing text is empty, so the refusal does not depend on finding a marker.
  const Case cases[] = {
      {"two begin markers, each closed", b + "\n1\n" + e + "\n" + b + "\n2\n" + e + "\n", "intro",
       "file has duplicate section markers for 'intro' — fix the file first"},
      {"no end marker", b + "\nbody\n", "intro",
       "begin marker for 'intro' has no matching end marker — fix the file first"},
      {"end marker only before the begin marker", e + "\n" + b + "\nbody\n", "intro",
       "begin marker for 'intro' has no matching end marker — fix the file first"},
      {"a single quote in the name is quoted with double quotes",
       "<!-- tessel:begin name=it's -->\n", "it's",
       "begin marker for \"it's\" has no matching end marker — fix the file first"},
      {"a name that would end its comment", "", "a-->b",
       "section name 'a-->b' would break its markers — refused"},
      {"a double hyphen", "", "a--b", "section name 'a--b' would break its markers — refused"},
      {"a line break", "", "a\nb", "section name 'a\\nb' would break its markers — refused"},
      {"a separator line break", "", "a\u2028b",
       "section name 'a\\u2028b' would break its markers — refused"},
      {"a control character", "", "a\x01",
       "section name 'a\\x01' would break its markers — refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      section_replace(c.existing, c.section, "x");
      // Without this line a call that returns normally would let the case pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& err) {
      EXPECT_EQ(std::string(err.what()), c.message);
    }
  }
}

TEST(ExportSections, Extract) {
  const std::string b = "<!-- tessel:begin name=intro -->";
  const std::string e = "<!-- tessel:end name=intro -->";
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string> want;
  };
  // Only line feeds are cut from both ends, so blanks and tabs inside the markers stay. An empty
  // section gives an empty text, while missing or unclosed markers give no value. Two sections of
  // one name are read as the first one, where section_replace would throw.
  const Case cases[] = {
      {"inner text without its line feeds", "x\n" + b + "\n\n body \t\n\n" + e + "\ny", " body \t"},
      {"empty section", b + "\n\n" + e, ""},
      {"first begin to the first end after it", b + "\n1\n" + e + b + "\n2\n" + e, "1"},
      {"no markers", "plain text", std::nullopt},
      {"no end marker after the begin marker", e + "\n" + b + "\nbody", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(section_extract(c.text, "intro"), c.want);
  }
}

TEST(ExportSections, WriteThenReadBack) {
  // The three starting points take the three paths of section_replace: creating the file,
  // appending to a text, and replacing an earlier section.
  for (const std::optional<std::string>& existing :
       {std::optional<std::string>(), std::optional<std::string>("head\n"),
        std::optional<std::string>(section_replace(std::nullopt, "intro", "old"))}) {
    const std::string text = section_replace(existing, "intro", "\n\n  one\ntwo  \n\n");
    // The blanks after "two" and the outer line feeds are gone, but the indent before "one" is
    // part of the content and stays.
    EXPECT_EQ(section_extract(text, "intro"), "  one\ntwo");
  }
  // A body holding its own begin marker is written, and the next replace refuses the file.
  const std::string nested =
      section_replace(std::nullopt, "intro", "<!-- tessel:begin name=intro -->");
  EXPECT_THROW(section_replace(nested, "intro", "x"), InvalidArgument);
}

}  // namespace
}  // namespace tessel::export_
