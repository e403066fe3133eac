/*
 * Feeds JSON release manifests to the reader and checks either the parsed members or the exact
 * error text. Most cases hand over a ready JSON value, while those about repeated members start
 * from text through `parse_manifest_body`, since a JSON object keeps one value per name and the
 * repetition has to be noticed while parsing. One table of named rows covers acceptance and
 * rejection, and separate tests follow for duplicates, limits, kept values and block maps.
 * Randomly damaged manifests then go through the reader under a common consistency check. The last
 * test covers the JSON parsing step that comes before the reader.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <random>

#include "base/rfc3339.h"
#include "update/checker.h"

namespace {

using nlohmann::json;
using update::read_release_manifest;

// One complete platform entry, braces included, so the text around it has to supply the member
// name before it and close the objects after it.
constexpr const char* entry = R"({"url": "https://dl.example/app.AppImage.tar.gz", "signature": "c2ln"})";

// Plain concatenation with no check of the result. `before` has to stop where a JSON value is
// expected and `after` has to close what `before` opened: a text ending in `"platforms":
// {"linux-x86_64": ` leaves two objects open and so needs `}}`.
std::string with_entry(const std::string& before, const std::string& after = "")
{
    // `before` is a std::string, which is what makes `+` with the character pointer `entry` a
    // concatenation.
    return before + entry + after;
}

// A flat manifest of 0.3.0 with further members.
std::string flat_with(const std::string& members)
{
    // The members land between a comma and the closing brace, so they must be non-empty and have
    // no trailing comma, or the text is no JSON. The version, url and signature are already there;
    // a row passes just what it adds.
    return R"({"version": "0.3.0", "url": "https://dl.example/a", "signature": "s", )" + members + "}";
}

// One row of the table below: a text for the reader and the outcome it must have.
struct ManifestCase {
    // Becomes the last part of the test's name, so GoogleTest needs it to be unique in the table
    // and made of ASCII letters, digits and underscores.
    const char* name;
    // Has to be well-formed JSON, because the test parses it with the throwing `json::parse`. It
    // is a std::string since many rows are put together by the helpers above.
    std::string text;
    std::optional<std::string> error;  // none: accepted
};

// Rows pin down the reader's choices at their edges. A null `platforms` counts as absent and
// leaves the flat form, which needs a url and a signature, while an empty `platforms` object
// selects the map form and needs neither. A percent of 0 or 100 is accepted and 100.5 is not;
// `days` must be above 0 and comes together with `start`. Faults inside a rollout or a previous
// release carry a prefix naming the place. Where the expected text ends in another parser's
// message, the row calls that parser with the same input, which must therefore be one it rejects.
const ManifestCase manifest_cases[] = {
    {"map_form", with_entry(R"({"version": "0.3.0", "platforms": {"linux-x86_64": )", "}}"), std::nullopt},
    {"flat_form", R"({"version": "0.3.0", "url": "https://dl.example/a", "signature": "c2ln"})", std::nullopt},
    {"name_alias", R"({"name": "0.3.0", "url": "https://dl.example/a", "signature": "c2ln"})", std::nullopt},
    {"version_and_name", R"({"version": "0.3.0", "name": "0.3.0", "url": "https://dl.example/a", "signature": "s"})",
     "duplicate field `version`"},
    {"version_missing", R"({"url": "https://dl.example/a", "signature": "s"})", "missing field `version`"},
    {"version_null", R"({"version": null, "url": "https://dl.example/a", "signature": "s"})",
     "invalid type: null, expected a string"},
    {"version_number", R"({"version": 3, "url": "https://dl.example/a", "signature": "s"})",
     "invalid type: integer `3`, expected a string"},
    {"notes_number", R"({"version": "1.0.0", "notes": 1.5, "url": "https://dl.example/a", "signature": "s"})",
     "invalid type: floating point `1.5`, expected a string"},
    {"nulls_are_absent",
     R"({"version": "1.0.0", "notes": null, "pub_date": null, "platforms": null,
         "url": "https://dl.example/a", "signature": "s"})",
     std::nullopt},
    {"full_date_time", R"({"version": "1.0.0", "pub_date": "2024-05-01T12:00:00Z", "url": "https://dl.example/a",
                           "signature": "s"})",
     std::nullopt},
    {"pub_date_not_string",
     R"({"version": "1.0.0", "pub_date": true, "url": "https://dl.example/a", "signature": "s"})",
     "invalid type: boolean `true`, expected a string"},
    {"flat_without_url", R"({"version": "1.0.0", "signature": "s"})",
     "the `url` field was not set on the updater response"},
    {"flat_with_null_url", R"({"version": "1.0.0", "url": null, "signature": "s"})",
     "the `url` field was not set on the updater response"},
    {"flat_without_signature", R"({"version": "1.0.0", "url": "https://dl.example/a"})",
     "the `signature` field was not set on the updater response"},
    {"flat_url_not_string", R"({"version": "1.0.0", "url": ["https://dl.example/a"], "signature": "s"})",
     "invalid type: sequence, expected a string"},
    {"entry_without_signature",
     with_entry(R"({"version": "1.0.0", "platforms": {"linux-x86_64": )",
                R"(, "windows-x86_64": {"url": "https://dl.example/w.msi"}}})"),
     "missing field `signature`"},
    {"entry_without_url", R"({"version": "1.0.0", "platforms": {"darwin-aarch64": {"signature": "s"}}})",
     "missing field `url`"},
    {"entry_signature_number",
     R"({"version": "1.0.0", "platforms": {"x": {"url": "https://dl.example/a", "signature": 7}}})",
     "invalid type: integer `7`, expected a string"},
    {"entry_not_object", R"({"version": "1.0.0", "platforms": {"linux-x86_64": "https://dl.example/a"}})",
     "invalid type: string \"https://dl.example/a\", expected a platform entry object"},
    {"platforms_array", R"({"version": "1.0.0", "platforms": []})", "invalid type: sequence, expected a map"},
    {"empty_platforms_is_map_form", R"({"version": "1.0.0", "platforms": {}})", std::nullopt},
    // The map form ignores the top-level url and signature, even unusable ones.
    {"map_form_ignores_top_level_url",
     with_entry(R"({"version": "1.0.0", "url": "not a url", "platforms": {"linux-x86_64": )", "}}"), std::nullopt},
    {"unknown_members_ignored",
     R"({"version": "1.0.0", "url": "https://dl.example/a", "signature": "s", "extra": {"deep": [1, 2]}})",
     std::nullopt},
    {"not_an_object", R"("1.0.0")", "invalid type: string \"1.0.0\", expected a release manifest object"},
    {"empty_object", R"({})", "missing field `version`"},

    // A rollout: a percent, a schedule, or both.
    {"rollout_percent", flat_with(R"("rollout": {"percent": 12.5})"), std::nullopt},
    {"rollout_percent_0", flat_with(R"("rollout": {"percent": 0})"), std::nullopt},
    {"rollout_percent_100", flat_with(R"("rollout": {"percent": 100})"), std::nullopt},
    {"rollout_schedule", flat_with(R"("rollout": {"start": "2027-01-02T10:00:00Z", "days": 0.5})"), std::nullopt},
    {"rollout_both", flat_with(R"("rollout": {"percent": 100, "start": "2027-01-02T10:00:00+01:00", "days": 7})"),
     std::nullopt},
    {"rollout_null_is_absent", flat_with(R"("rollout": null, "previous": null)"), std::nullopt},
    {"rollout_unknown_members_ignored", flat_with(R"("rollout": {"percent": 5, "note": "canary"})"), std::nullopt},
    {"rollout_not_object", flat_with(R"("rollout": 50)"),
     "invalid `rollout`: invalid type: integer `50`, expected an object with `percent`, or `start` and `days`"},
    {"rollout_empty", flat_with(R"("rollout": {})"), "invalid `rollout`: it needs `percent`, or `start` and `days`"},
    {"rollout_percent_above_100", flat_with(R"("rollout": {"percent": 100.5})"),
     "invalid `rollout`: `percent` must be a number from 0 to 100, not 100.5"},
    {"rollout_percent_negative", flat_with(R"("rollout": {"percent": -1})"),
     "invalid `rollout`: `percent` must be a number from 0 to 100, not -1"},
    {"rollout_percent_string", flat_with(R"("rollout": {"percent": "50"})"),
     "invalid `rollout`: `percent` must be a number from 0 to 100, not \"50\""},
    {"rollout_percent_boolean", flat_with(R"("rollout": {"percent": true})"),
     "invalid `rollout`: `percent` must be a number from 0 to 100, not true"},
    {"rollout_start_without_days", flat_with(R"("rollout": {"start": "2027-01-02T10:00:00Z"})"),
     "invalid `rollout`: `start` needs `days`"},
    {"rollout_days_without_start", flat_with(R"("rollout": {"percent": 5, "days": 3})"),
     "invalid `rollout`: `days` needs `start`"},
    {"rollout_days_zero", flat_with(R"("rollout": {"start": "2027-01-02T10:00:00Z", "days": 0})"),
     "invalid `rollout`: `days` must be a positive number, not 0"},
    {"rollout_days_negative", flat_with(R"("rollout": {"start": "2027-01-02T10:00:00Z", "days": -2})"),
     "invalid `rollout`: `days` must be a positive number, not -2"},
    {"rollout_start_date_only", flat_with(R"("rollout": {"start": "2027-01-02", "days": 3})"),
     "invalid `rollout`: `start` is not an RFC 3339 date-time: " + base::parse_rfc3339("2027-01-02").error()},
    {"rollout_start_number", flat_with(R"("rollout": {"start": 1800000000, "days": 3})"),
     "invalid `rollout`: `start` must be an RFC 3339 date-time, not 1800000000"},

    // A previous release: read as the top level is, once.
    {"previous_map_form",
     flat_with(with_entry(R"("previous": {"version": "0.2.9", "notes": "Older",
        "pub_date": "2026-12-01T12:00:00Z", "platforms": {"linux-x86_64": )",
                          "}}")),
     std::nullopt},
    {"previous_flat_form", flat_with(R"("previous": {"version": "0.2.9", "url": "https://dl.example/b",
        "signature": "t"})"),
     std::nullopt},
    {"previous_not_object", flat_with(R"("previous": "0.2.9")"),
     "in `previous`: invalid type: string \"0.2.9\", expected a release object"},
    {"previous_without_version", flat_with(R"("previous": {"url": "https://dl.example/b", "signature": "t"})"),
     "in `previous`: missing field `version`"},
    {"previous_broken_entry", flat_with(R"("previous": {"version": "0.2.9", "platforms": {"x": {"url": 1}}})"),
     "in `previous`: invalid type: integer `1`, expected a string"},
    {"previous_bad_date", flat_with(R"("previous": {"version": "0.2.9", "pub_date": "yesterday",
        "url": "https://dl.example/b", "signature": "t"})"),
     "in `previous`: invalid value for `pub_date`: " + base::parse_rfc3339("yesterday").error()},
    {"previous_flat_without_signature", flat_with(R"("previous": {"version": "0.2.9", "url": "https://dl.example/b"})"),
     "in `previous`: the `signature` field was not set on the updater response"},
    {"previous_nested_twice", flat_with(R"("previous": {"version": "0.2.9", "url": "https://dl.example/b",
        "signature": "t", "previous": {"version": "0.2.8", "url": "https://dl.example/c", "signature": "u"}})"),
     "in `previous`: a previous release has no `previous` of its own"},
    {"previous_with_its_own_rollout", flat_with(R"("previous": {"version": "0.2.9", "url": "https://dl.example/b",
        "signature": "t", "rollout": {"percent": 5}})"),
     "in `previous`: a previous release has no `rollout` of its own"},
    // The top level's own faults come first, as they always have.
    {"top_level_first", R"({"version": "x", "rollout": {}, "previous": 1})", base::Version::parse("x").error()},
};

// Holds no state of its own; it ties the row type to the parameterised test.
class ManifestTable : public testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTable, reads_or_rejects_with_the_expected_text)
{
    const ManifestCase& c = GetParam();
    // A malformed row throws here and fails the test before the reader runs. Names repeated in a
    // row's text would also be lost at this point, so duplicates have their own tests below.
    auto manifest = read_release_manifest(json::parse(c.text));
    // A row without an error text is one that must be accepted.
    if (c.error) {
        // Stops the test when the manifest was accepted, because there is then no error to read in
        // the next line.
        ASSERT_FALSE(manifest.has_value());
        // Compares the whole message, so a change of wording in the reader has to be made in the
        // table too.
        EXPECT_EQ(manifest.error(), *c.error);
    } else {
        // GoogleTest evaluates the streamed part just when the check fails, which is when the
        // error exists.
        EXPECT_TRUE(manifest.has_value()) << manifest.error();
    }
}

// The lambda names each test after its row instead of its index, so a failure or a filter shows
// `map_form` rather than `0`.
INSTANTIATE_TEST_SUITE_P(Feed, ManifestTable, testing::ValuesIn(manifest_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every member the reader takes, given twice in the text; the JSON library alone
// would keep the second.
TEST(Manifest, a_member_given_twice_is_a_duplicate_field)
{
    // The members of a flat release without outer braces, to be joined to others with a comma.
    const std::string flat = R"("url": "https://dl.example/a", "signature": "s")";
    // Used twice in one row, which shows that a repeated member is refused even when both copies
    // are identical.
    const std::string platforms = R"("platforms": {"linux-x86_64": {"url": "https://dl.example/a", "signature": "s"}})";
    // Pairs a text with the field its error must name. `name` is another spelling of `version`, so
    // two `name` members, or one of each, are reported as `version`. The `pub_date` row repeats
    // the member with null: null counts as absent when it stands alone, but still as a second
    // occurrence here.
    const std::pair<std::string, const char*> rows[] = {
        {R"({"version": "0.1.0", "version": "9.0.0", )" + flat + "}", "version"},
        {R"({"name": "0.1.0", "name": "9.0.0", )" + flat + "}", "version"},
        {R"({"name": "0.1.0", "version": "9.0.0", )" + flat + "}", "version"},
        {R"({"version": "0.1.0", "notes": "a", "notes": "b", )" + flat + "}", "notes"},
        {R"({"version": "0.1.0", "pub_date": "2024-05-01T12:00:00Z", "pub_date": null, )" + flat + "}", "pub_date"},
        {R"({"version": "0.1.0", "url": "https://dl.example/a", "url": "https://evil.example/b", "signature": "s"})",
         "url"},
        {R"({"version": "0.1.0", )" + flat + R"(, "signature": "t"})", "signature"},
        {R"({"version": "0.1.0", )" + platforms + ", " + platforms + "}", "platforms"},
        // Inside a platform entry, also when the top level is in order.
        {R"({"version": "0.1.0", "platforms": {"linux-x86_64": {"url": "https://dl.example/a", "signature": "s",
            "url": "https://evil.example/b"}}})",
         "url"},
        {R"({"version": "0.1.0", "platforms": {"a": {"url": "https://dl.example/a", "signature": "s"},
            "linux-x86_64": {"signature": "s", "url": "https://dl.example/a", "signature": "t"}}})",
         "signature"},
        // The two members of a rollout, given twice at the top.
        {R"({"version": "0.1.0", "rollout": {"percent": 1}, "rollout": {"percent": 100}, )" + flat + "}", "rollout"},
        {R"({"version": "0.1.0", "previous": {"version": "0.0.1", )" + flat + R"(}, "previous": null, )" + flat + "}",
         "previous"},
        // The first duplicate in the text is named.
        {R"({"notes": "a", "notes": "b", "version": "0.1.0", "version": "0.2.0", )" + flat + "}", "notes"},
    };
    for (const auto& [text, field] : rows) {
        // Parses with the manifest's own parser, which notes a repeated member on the way;
        // `json::parse` would hand the reader a value that no longer shows it.
        auto body = update::parse_manifest_body(text);
        // Repetition is no parse error. The body must come back as a value, and the refusal is
        // left to the reader.
        ASSERT_TRUE(body.has_value()) << text << ": " << body.error();
        auto manifest = read_release_manifest(*body);
        ASSERT_FALSE(manifest.has_value()) << text;
        // The message names the field without its place, also for a field inside a platform entry.
        EXPECT_EQ(manifest.error(), "duplicate field `" + std::string(field) + "`") << text;
    }
}

// Same path as the test before, but the duplicate sits below the top level, in an object whose
// faults are reported with a prefix.
TEST(Manifest, a_member_of_the_rollout_or_the_previous_release_given_twice_says_where)
{
    const std::string flat = R"("url": "https://dl.example/a", "signature": "s")";
    const std::string entry_text = R"({"url": "https://dl.example/a", "signature": "s"})";
    // Here the second half is the whole message, since the prefix differs by row. In the last row,
    // entries `a` and `b` of the previous release both have a url, which is no repetition because
    // they are separate objects. The top level then gives url twice, once through `flat` and once
    // after it, so the message has no `in previous` prefix.
    const std::pair<std::string, const char*> rows[] = {
        {R"({"version": "0.3.0", "rollout": {"percent": 1, "percent": 100}, )" + flat + "}",
         "invalid `rollout`: duplicate field `percent`"},
        {R"({"version": "0.3.0", "rollout": {"start": "2027-01-02T10:00:00Z", "days": 1, "days": 9}, )" + flat + "}",
         "invalid `rollout`: duplicate field `days`"},
        {R"({"version": "0.3.0", "previous": {"version": "0.2.1", "version": "0.2.9", )" + flat + "}, " + flat + "}",
         "in `previous`: duplicate field `version`"},
        {R"({"version": "0.3.0", "previous": {"version": "0.2.1", "platforms": {"linux-x86_64": {"url":
            "https://dl.example/a", "signature": "s", "signature": "t"}}}, )" +
             flat + "}",
         "in `previous`: duplicate field `signature`"},
        // The top level's names inside an entry of "previous" are no members of it.
        {R"({"version": "0.3.0", "previous": {"version": "0.2.1", "platforms": {"a": )" + entry_text + R"(, "b": )" +
             entry_text + "}}, " + flat + R"(, "url": "https://dl.example/b"})",
         "duplicate field `url`"},
    };
    for (const auto& [text, message] : rows) {
        auto body = update::parse_manifest_body(text);
        // The parser must accept the body even with a repeated `percent` or `days`; the error is
        // expected one step later.
        ASSERT_TRUE(body.has_value()) << text << ": " << body.error();
        auto manifest = read_release_manifest(*body);
        ASSERT_FALSE(manifest.has_value()) << text;
        EXPECT_EQ(manifest.error(), message) << text;
    }
}

// Checks the values behind an accepted manifest, where the table above checks acceptance alone.
TEST(Manifest, the_rollout_and_the_previous_release_are_read_as_written)
{
    auto manifest = read_release_manifest(json::parse(R"({
        "version": "0.3.0", "url": "https://dl.example/a", "signature": "s",
        "rollout": {"percent": 25, "start": "2027-01-02T10:00:00.5+01:00", "days": 7.5},
        "previous": {"version": "v0.2.9", "notes": "Older", "pub_date": "2026-12-01T12:00:00Z",
                     "platforms": {"linux-x86_64-appimage": {"url": "https://dl.example/old", "signature": "T0xE",
                                                             "blockmap": "https://dl.example/old.blockmap"}}}})"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    // Each optional part is asserted before it is dereferenced in the lines below.
    ASSERT_TRUE(manifest->rollout);
    EXPECT_EQ(manifest->rollout->percent, 25.0);
    // The expected start is 20,820 days of 86,400 seconds, which is 1,798,848,000, plus 32,400
    // seconds for nine hours, giving 1,798,880,400. The one-hour offset must be subtracted and the
    // half second kept.
    ASSERT_TRUE(manifest->rollout->schedule);
    // 09:00:00.5 UTC.
    EXPECT_EQ(
        manifest->rollout->schedule->start,
        std::chrono::system_clock::time_point(std::chrono::seconds(1'798'880'400)) + std::chrono::milliseconds(500));
    // 7.5 and the percent of 25 have exact binary forms, so comparing for equality holds without a
    // tolerance.
    EXPECT_EQ(manifest->rollout->schedule->days, 7.5);
    ASSERT_TRUE(manifest->previous);
    // The text says `v0.2.9`: the leading `v` is dropped in a previous release just as at the top
    // level.
    EXPECT_EQ(manifest->previous->version.to_string(), "0.2.9");
    EXPECT_EQ(manifest->previous->notes, "Older");
    // The date is checked when read but stays the text it was, not a converted time.
    EXPECT_EQ(manifest->previous->pub_date, "2026-12-01T12:00:00Z");
    // `at` throws when the key is missing, which would fail the test. The reference points into
    // `manifest`, which outlives it.
    const auto& old_entry = manifest->previous->platforms->at("linux-x86_64-appimage");
    EXPECT_EQ(old_entry.url.href(), "https://dl.example/old");
    EXPECT_EQ(old_entry.blockmap->href(), "https://dl.example/old.blockmap");

    // Without the members, nothing of them is there.
    auto plain = read_release_manifest(json::parse(flat_with(R"("extra": 1)")));
    // The extra member is unknown to the reader, so this also shows that it does not stand in for
    // a rollout or a previous release.
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->rollout);
    EXPECT_FALSE(plain->previous);
}

// The counterpart of the duplicate tests: what counts is the object a name stands in, not the name
// alone.
TEST(Manifest, equal_names_that_the_reader_does_not_take_twice_are_no_duplicates)
{
    // In the second row url occurs once in each entry and twice in `more`, an object nested inside
    // an entry. In the third and fourth rows the repeated names stand in objects that are neither
    // the manifest nor a platform entry.
    const char* rows[] = {
        // Members the reader ignores.
        R"({"version": "0.1.0", "extra": 1, "extra": 2, "url": "https://dl.example/a", "signature": "s"})",
        // The same names in different entries, and in objects that are no entries.
        R"({"version": "0.1.0", "platforms": {"a": {"url": "https://dl.example/a", "signature": "s"},
            "b": {"url": "https://dl.example/b", "signature": "t", "more": {"url": 1, "url": 2}}}})",
        R"({"version": "0.1.0", "other": {"x": {"url": 1, "url": 2}, "version": 1, "version": 2},
            "url": "https://dl.example/a", "signature": "s"})",
        R"({"version": "0.1.0", "notes": [{"notes": 1, "notes": 2}], "url": "https://dl.example/a", "signature": "s"})",
    };
    for (const char* text : rows) {
        auto body = update::parse_manifest_body(text);
        ASSERT_TRUE(body.has_value()) << text << ": " << body.error();
        // Looks at the parser's own record instead of the reader's answer. The field is
        // dereferenced for the message just when the check fails, and then it is set.
        EXPECT_FALSE(body->duplicate_field.has_value()) << text << ": " << *body->duplicate_field;
    }
    // Read, the last of two ignored members stands, as everywhere else.
    auto body = update::parse_manifest_body(rows[0]);
    ASSERT_TRUE(body.has_value());
    // Takes the first row through the reader as well, to show that an ignored repetition does not
    // stop the release from being read.
    EXPECT_TRUE(read_release_manifest(*body).has_value());
}

TEST(Manifest, the_version_text_has_a_length_limit_and_notes_only_the_feed_bodys)
{
    // The longest version the limit allows, and one more byte.
    std::string longest = "1.0.0-" + std::string(update::max_version_text_bytes - 6, 'a');
    // `1.0.0-` takes 6 bytes and the letters fill the rest: with the limit of 256 that the message
    // below names, 6 + 250 = 256 bytes. The braces become a JSON object because each inner list is
    // a pair that starts with a string.
    auto fits = read_release_manifest({{"version", longest}, {"url", "https://a.example/"}, {"signature", "s"}});
    ASSERT_TRUE(fits.has_value()) << fits.error();
    auto longer =
        read_release_manifest({{"version", longest + "a"}, {"url", "https://a.example/"}, {"signature", "s"}});
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error(), "the `version` field is longer than 256 bytes");
    // Leading "v"s count: the limit is on the text as it arrives.
    auto prefixed =
        read_release_manifest({{"version", "v" + longest}, {"url", "https://a.example/"}, {"signature", "s"}});
    // With the `v` the text has 257 bytes. Removing the `v` first would bring it back to 256 and
    // let it through, so the length has to be checked before the prefix is stripped.
    EXPECT_FALSE(prefixed.has_value());

    // Notes far beyond what the release tool writes are still a release: only
    // the feed body's limit bounds them.
    std::string notes(update::max_feed_body_bytes - 1024, 'n');
    // The notes stay 1024 bytes under the body limit, which leaves room for the other members. The
    // value goes straight to the reader, so no body parsing takes part.
    auto long_notes = read_release_manifest(
        {{"version", "1.0.0"}, {"notes", notes}, {"url", "https://a.example/"}, {"signature", "s"}});
    ASSERT_TRUE(long_notes.has_value()) << long_notes.error();
    // Compared in full, so notes that were cut short would fail here.
    EXPECT_EQ(long_notes->notes, notes);
}

TEST(Manifest, leading_lower_case_v_is_removed_but_upper_case_is_the_version_parser_s_problem)
{
    // The second text shows that a run of `v`s is removed, not just the first one.
    for (const char* text : {"v0.3.0", "vvv0.3.0"}) {
        auto manifest = read_release_manifest({{"version", text}, {"url", "https://a.example/"}, {"signature", "s"}});
        ASSERT_TRUE(manifest.has_value()) << text << ": " << manifest.error();
        EXPECT_EQ(manifest->version.to_string(), "0.3.0");
    }
    auto rejected = read_release_manifest({{"version", "V0.3.0"}, {"url", "https://a.example/"}, {"signature", "s"}});
    ASSERT_FALSE(rejected.has_value());
    // The upper-case text reaches the version parser unchanged, and its message comes back without
    // a prefix, unlike the one for `pub_date`.
    EXPECT_EQ(rejected.error(), base::Version::parse("V0.3.0").error());
}

TEST(Manifest, a_date_without_time_gives_the_date_parser_message)
{
    auto manifest = read_release_manifest(
        {{"version", "1.0.0"}, {"pub_date", "2024-05-01"}, {"url", "https://a.example/"}, {"signature", "s"}});
    ASSERT_FALSE(manifest.has_value());
    // The expected text is built from the date parser's own message, so its wording can change
    // without touching this test; the prefix is the reader's.
    EXPECT_EQ(manifest.error(), "invalid value for `pub_date`: " + base::parse_rfc3339("2024-05-01").error());
}

TEST(Manifest, an_entry_url_that_does_not_parse_gives_the_url_parser_message)
{
    // Every brace level counts here: the list after `platforms` holds one pair, name and entry,
    // and so becomes an object with a single member. The url has no scheme, which is why it does
    // not parse.
    auto manifest = read_release_manifest(
        {{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "dl.example/a"}, {"signature", "s"}}}}}});
    ASSERT_FALSE(manifest.has_value());
    // The URL parser's message is passed on as it is, without the name of the entry.
    EXPECT_EQ(manifest.error(), base::Url::parse("dl.example/a").error().message);
}

TEST(Manifest, keeps_the_members_as_written)
{
    auto manifest = read_release_manifest(json::parse(R"({
        "version": "v1.2.3-rc.1+b7", "notes": "Fixes", "pub_date": "2024-05-01T12:00:00+02:00",
        "url": "https://top.example/ignored", "signature": "ignored",
        "platforms": {
            "linux-x86_64": {"url": "https://dl.example/linux", "signature": "U0lH", "with_elevated_task": true},
            "linux-x86_64-deb": {"url": "https://dl.example/deb", "signature": "REVC"}
        }})"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    // Pre-release and build parts both survive; just the leading `v` is gone.
    EXPECT_EQ(manifest->version.to_string(), "1.2.3-rc.1+b7");
    EXPECT_EQ(manifest->notes, "Fixes");
    // The offset is still `+02:00`, so the date was not rewritten to UTC.
    EXPECT_EQ(manifest->pub_date, "2024-05-01T12:00:00+02:00");
    // With a platforms map present, the top-level url and signature must not produce a flat entry
    // as well.
    EXPECT_FALSE(manifest->flat.has_value());
    ASSERT_TRUE(manifest->platforms.has_value());
    // Both entries must be there before the lookups below; the unknown member in the first one
    // does not cost it its place.
    ASSERT_EQ(manifest->platforms->size(), 2u);
    EXPECT_EQ(manifest->platforms->at("linux-x86_64").url.href(), "https://dl.example/linux");
    // The signature is kept as the text in the manifest, not decoded by the reader.
    EXPECT_EQ(manifest->platforms->at("linux-x86_64-deb").signature, "REVC");
}

// Shells that do not know the member ignore it whatever it holds, so ours
// takes it when it is a URL and otherwise goes without it.
TEST(Manifest, a_platform_entry_s_block_map_is_taken_when_it_is_a_url_and_ignored_otherwise)
{
    struct Row {
        // A JSON value rather than a string, so that rows can hold a number, null or an object.
        json blockmap;
        const char* expected;  // nullptr: no block map
    };
    // In the row with two nullptrs the first becomes JSON null and the second is the null pointer
    // that means no block map.
    const Row rows[] = {
        {"https://dl.example/app.blockmap", "https://dl.example/app.blockmap"},
        {"not a url", nullptr},
        {42, nullptr},
        {nullptr, nullptr},
        {json::object(), nullptr},
    };
    for (const Row& row : rows) {
        // Adds the row's value to failure messages, as the checks below do not show which row they
        // belong to.
        SCOPED_TRACE(row.blockmap.dump());
        auto manifest = read_release_manifest(
            {{"version", "1.0.0"},
             {"platforms",
              {{"linux-x86_64-appimage",
                {{"url", "https://dl.example/a"}, {"signature", "s"}, {"blockmap", row.blockmap}}}}}});
        // Holds for the unusable rows too: a bad block map must cost neither the entry nor the
        // release.
        ASSERT_TRUE(manifest.has_value()) << manifest.error();
        const auto& blockmap = manifest->platforms->at("linux-x86_64-appimage").blockmap;
        if (row.expected) {
            ASSERT_TRUE(blockmap);
            EXPECT_EQ(blockmap->href(), row.expected);
        } else {
            EXPECT_FALSE(blockmap);
        }
    }
}

// What every outcome of the reader must be: an error that says something, or
// a manifest whose version reads back as itself and that has entries to choose
// from. The fuzz target checks the same on inputs it finds; this runs in every
// build, on shapes made from the reader's own member names.
namespace {
// Expects rather than asserts, so one bad manifest can report both of its faults and the caller's
// loop goes on.
void expect_error_or_consistent(const std::expected<update::ReleaseManifest, std::string>& manifest)
{
    if (!manifest) {
        EXPECT_FALSE(manifest.error().empty());
        // Leaves before the lines below, which dereference the manifest.
        return;
    }
    auto again = base::Version::parse(manifest->version.to_string());
    // `again` is tested first because the comparison dereferences it. A version that prints as
    // something its own parser refuses fails here.
    EXPECT_TRUE(again && *again == manifest->version) << manifest->version.to_string();
    // An empty platforms map satisfies this; what must not happen is a manifest with neither form.
    EXPECT_TRUE(manifest->platforms.has_value() || manifest->flat.has_value());
}
}  // namespace

// A hostile or broken feed must only ever produce an error value.
TEST(Manifest, random_and_mutated_shapes_never_crash)
{
    // Starting points for the map form, the flat form with a `v` prefix, and the `name` spelling,
    // so that small changes still reach deep into the reader.
    const std::vector<std::string> seeds = {
        with_entry(
            R"({"version": "0.3.0", "notes": "n", "pub_date": "2024-05-01T12:00:00Z", "platforms": {"linux-x86_64": )",
            "}}"),
        R"({"version": "v0.3.0", "url": "https://dl.example/a", "signature": "s"})",
        R"({"name": "1.0.0-alpha.1+001", "platforms": {"a": {"url": "file:///x", "signature": ""}}})",
    };
    // Values of every JSON type, with some at an edge: the largest unsigned 64-bit number, an
    // impossible 30 February, a URL without a host, and 300 `v`s, which is over the 256-byte
    // version limit.
    const std::vector<json> pieces = {nullptr,
                                      true,
                                      0,
                                      -1,
                                      18446744073709551615ull,
                                      1e308,
                                      "",
                                      "v",
                                      "0.0.0",
                                      "https://",
                                      "2024-02-30T00:00:00Z",
                                      json::array(),
                                      json::object(),
                                      json::array({1, "x"}),
                                      json{{"url", 1}},
                                      std::string(300, 'v')};
    // The same names are used at both levels, so a platform name can turn up beside `version`, and
    // `version` inside an entry.
    const char* keys[] = {"version", "name", "notes", "pub_date", "platforms", "url", "signature", "linux-x86_64"};
    // The fixed seed repeats the same inputs on each run with a given standard library. Both loops
    // draw from this one generator, so changing the first loop also changes what the second one
    // sees.
    std::mt19937 random(20240501);
    // Gives an index from 0 to n - 1. n must not be 0: n - 1 would wrap around to the largest
    // value and the index would be out of range.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };

    // Mutated text: bytes flipped, dropped or duplicated.
    for (int round = 0; round < 3000; ++round) {
        std::string text = seeds[pick(seeds.size())];
        for (int edits = 1 + static_cast<int>(pick(4)); edits > 0; --edits) {
            // The text cannot be empty here: at most four edits remove at most 4 bytes each, 16 in
            // all, and the shortest seed is far longer.
            std::size_t at = pick(text.size());
            switch (pick(3)) {
            // May write a byte that is not valid UTF-8, or the one that was there already.
            case 0: text[at] = static_cast<char>(pick(256)); break;
            case 1: text.erase(at, 1 + pick(4)); break;
            // Repeats 1 to 8 bytes in place, fewer near the end, where `substr` stops. `substr`
            // returns a copy, so inserting into the same string is fine.
            default: text.insert(at, text.substr(at, 1 + pick(8))); break;
            }
        }
        // Text that is no longer JSON yields an error value and the round ends here; the rest goes
        // on to the reader.
        if (auto value = update::parse_json_body(text))
            expect_error_or_consistent(read_release_manifest(*value));
    }
    // Structured shapes: members replaced by values of every type, at every level.
    for (int round = 0; round < 3000; ++round) {
        // A fresh copy per round, so edits add up within a round, at most three, but not across
        // rounds.
        json value = json::parse(seeds[pick(seeds.size())]);
        for (int edits = 1 + static_cast<int>(pick(3)); edits > 0; --edits) {
            const char* key = keys[pick(std::size(keys))];
            // About half of the edits aim at the first platform entry, if there is one, and the
            // others at the top level. Subscripting a missing `platforms` inserts it as null,
            // which the reader treats as absent. `value` itself stays an object, because edits
            // replace its members and not the whole.
            json& target = (pick(2) && value["platforms"].is_object() && !value["platforms"].empty())
                               ? value["platforms"].begin().value()
                               : value;
            // An earlier edit may have left something else as the first entry: with `platforms`
            // set to `{"url": 1}` the target is the number 1, and erasing or setting a member on
            // it would throw. The skipped edit still counts.
            if (!target.is_object())
                continue;
            // One edit in four removes the member, and does nothing if it is missing; the others
            // set or add it.
            if (pick(4) == 0)
                target.erase(key);
            else
                target[key] = pieces[pick(pieces.size())];
        }
        auto manifest = read_release_manifest(value);
        expect_error_or_consistent(manifest);
        if (manifest) {
            // Goes one step past the reader, to the choice of an entry. Finding none is a valid
            // outcome for these shapes, so only a chosen entry is checked.
            auto entry = update::choose_platform_entry(*manifest, config::PackagingKind::AppImage, std::nullopt);
            if (entry) {
                EXPECT_FALSE(entry->url.href().empty());
            }
        }
    }
}

TEST(JsonBody, empty_invalid_and_too_deep_bodies_are_errors)
{
    EXPECT_FALSE(update::parse_json_body("").has_value());
    EXPECT_FALSE(update::parse_json_body("  \n").has_value());
    EXPECT_FALSE(update::parse_json_body("{").has_value());
    // The whole body has to be one JSON value, so text after a complete object is an error.
    EXPECT_FALSE(update::parse_json_body("{} trailing").has_value());
    // The byte 0xFF does not occur in valid UTF-8, so the string is refused although its quotes
    // match.
    EXPECT_FALSE(update::parse_json_body("\"\xff\"").has_value());
    // A parser or destructor that recursed once per level would need 100,000 stack frames, so the
    // depth has to be refused as an error while parsing.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto rejected = update::parse_json_body(deep);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error(), "error decoding response body: JSON nested deeper than 128 levels");
    // 100 levels stay under the limit of 128 and must still parse, so the refusal above comes from
    // the depth and not from nested arrays as such.
    std::string fine = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(update::parse_json_body(fine).has_value());
    // Valid at this stage; the missing version is the reader's complaint, as the table's
    // `empty_object` row shows.
    EXPECT_EQ(update::parse_json_body("{}").value(), json::object());

    // The manifest's own parse refuses the same bodies with the same texts.
    for (std::string_view text : {std::string_view(""), std::string_view("{"), std::string_view(deep)}) {
        auto manifest_body = update::parse_manifest_body(text);
        ASSERT_FALSE(manifest_body.has_value());
        // Compares the two parsers with each other instead of with fixed texts, so they have to
        // change together.
        EXPECT_EQ(manifest_body.error(), update::parse_json_body(text).error());
    }
    // The first `value` unwraps the result, the second is the body's member that holds the parsed
    // JSON.
    EXPECT_EQ(update::parse_manifest_body("{}").value().value, json::object());
}

}  // namespace
