// Settings read from an environment mapping, slugs, hashes, front matter and marked sections.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "export/export.hpp"

namespace tessel::export_ {
namespace {

// An environment holding at most the one variable.
Env env_with(std::string_view var, std::optional<std::string> value) {
  // The returned lambda owns `value` but keeps `var` as a view, so the name passed in has to
  // outlive the Env. The tests here pass the ENV_EXPORT constants.
  return [var, value = std::move(value)](std::string_view name) -> std::optional<std::string> {
    // Another name reads as unset, so a setting that looked up the wrong variable would get its
    // unset result and fail the cases that expect something else.
    return name == var ? value : std::nullopt;
  };
}

// Blanks come off first, then slashes, and what the slashes enclosed is not trimmed again: " / "
// becomes "/" and then nothing, which gives the default, while "/ docs /" keeps the blanks around
// docs.
TEST(ExportSettings, ExportDir) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    std::string want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "docs/agent"},
      {"empty", "", "docs/agent"},
      {"slash between blanks", " / ", "docs/agent"},
      {"only slashes", "///", "docs/agent"},
      {"slashes at both ends", "/shared/docs/", "shared/docs"},
      {"blanks trimmed", " docs ", "docs"},
      {"inner slashes stay", "a//b", "a//b"},
      {"blank inside the slashes stays", "/ docs /", " docs "},
      {"dot-dot is not checked", "..", ".."},
      {"bytes that are not UTF-8 are kept", " /caf\xe9/\xff/ ", "caf\xe9/\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(export_dir(env_with(ENV_EXPORT_DIR, c.value)), c.want);
  }
}

// The words are compared after trimming and without regard to case, so " TRUE " counts as true.
// Anything outside the accepted words is false, not an error, as "y" and "2" show.
TEST(ExportSettings, GitEnabled) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    bool want;
  };
  const Case cases[] = {
      {"TRUE between blanks", " TRUE ", true},
      {"Yes", "Yes", true},
      {"on", "on", true},
      {"1", "1", true},
      {"0", "0", false},
      {"false", "false", false},
      {"off", "off", false},
      {"y is not yes", "y", false},
      {"2", "2", false},
      {"empty", "", false},
      {"unset", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(git_enabled(env_with(ENV_EXPORT_GIT, c.value)), c.want);
  }
}

// Unlike export_dir there is no default to fall back on: a blank value gives nullopt, not an empty
// path. U+3000, the ideographic space, counts as a blank too.
TEST(ExportSettings, ExportRootOffWhenUnsetOrBlank) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \t\u3000")}) {
    EXPECT_EQ(export_root(env_with(ENV_EXPORT_ROOT, value)), std::nullopt);
  }
}

// Text that is valid UTF-8 without a line break comes back unquoted, accents included. Otherwise
// it is quoted and escaped: single quotes by default, double quotes when the text holds a single
// quote and no double one. With both kinds present it stays with single quotes and escapes the
// inner one.
TEST(ExportShown, OneLineThatShowsEveryByte) {
  struct Case {
    std::string_view name;
    std::string text, want;
  };
  const Case cases[] = {
      {"plain text as it is", "/srv/caf\u00e9 notes", "/srv/caf\u00e9 notes"},
      {"a byte that is not UTF-8", "/srv/caf\xe9", "'/srv/caf\\xe9'"},
      {"a truncated sequence and a stray continuation byte", "a\xc3 b\x80", "'a\\xc3 b\\x80'"},
      {"a line break", "a\nb", "'a\\nb'"},
      {"both, with quotes and a backslash", "it's \\ \"x\"\n\xe9", "'it\\'s \\\\ \"x\"\\n\\xe9'"},
      {"a single quote alone picks double quotes", "it's\xe9", "\"it's\\xe9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.text), c.want);
  }
}

// The order of steps decides the result: lowercase, turn other characters into hyphens, strip the
// ends, then cut. The umlaut and the accented e at the ends become hyphens and are stripped,
// leaving "ber-caf". The cut comes after the strip, so 63 letters plus "-bbbb" end in the hyphen
// that is character 64.
TEST(ExportSlugify, Table) {
  struct Case {
    std::string_view name;
    std::optional<std::string> text;
    std::string want;
  };
  const Case cases[] = {
      {"title with punctuation", "Release Checklist!", "release-checklist"},
      {"hyphens may follow one another", "a - b", "a---b"},
      {"dots and underscores stripped at the ends", ".hidden_", "hidden"},
      {"non-ASCII letters become hyphens", "\u00dcber Caf\u00e9", "ber-caf"},
      {"Kelvin sign lowers to k", "\u212a", "k"},
      {"dotted capital I lowers to two code points", "\u0130stanbul", "i-stanbul"},
      {"allowed characters stay", "v1.2_beta-3", "v1.2_beta-3"},
      {"none", std::nullopt, "untitled"},
      {"empty", "", "untitled"},
      {"only punctuation", "!!!", "untitled"},
      {"only strippable characters", "._-", "untitled"},
      {"cut to 64 keeps a hyphen at the cut", std::string(63, 'a') + " bbbb",
       std::string(63, 'a') + "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slugify(c.text), c.want);
  }
}

TEST(ExportSha256, HashesUtf8Bytes) {
  EXPECT_EQ(sha256_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // U+00E9 hashes as its two UTF-8 bytes C3 A9.
  EXPECT_EQ(sha256_text("\u00e9"),
            "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
}

// A plain prefix test would accept "/srv/repo2/a.md" under "/srv/repo"; here the component repo2
// differs from repo. The folder is the first argument, and swapping the two would turn the last
// case true.
TEST(ExportWithin, ComparesWholeComponents) {
  struct Case {
    std::string_view name;
    std::string folder, path;
    bool inside;
  };
  const Case cases[] = {
      {"the folder itself", "/srv/repo", "/srv/repo", true},
      {"below it", "/srv/repo", "/srv/repo/a/b.md", true},
      {"normalised first", "/srv/repo/.githooks", "/srv/repo/x/../.githooks/pre-commit", true},
      {"a sibling with the same prefix", "/srv/repo", "/srv/repo2/a.md", false},
      {"above it", "/srv/repo/.git", "/srv/repo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(within(c.folder, c.path), c.inside);
  }
}

}  // namespace
}  // namespace tessel::export_
