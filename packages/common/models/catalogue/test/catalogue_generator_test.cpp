/*
 * Checks the catalogue validation rules against a small in-memory catalogue. One test accepts it
 * as it stands; the other walks a table of mutations, applies each to a fresh copy and expects a
 * CatalogueDataError whose text contains the given message. Matching the message as well as the
 * type shows that the intended rule fired and not an earlier one. Rendering the C++ source is not
 * exercised here.
 */
#include "packages/common/models/catalogue/generator/catalogue_generator.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv::catalogue {
namespace {

using Json = nlohmann::ordered_json;

// A small catalogue that breaks no rule; each case below breaks exactly one.
Json validCatalogue()
{
    // The index byOwner has a name, so the model has no primary-key index and depends on its
    // required string field "id". Erasing field 0 therefore breaks the key rule, while the owner
    // rule still finds its string field "owner".
    return Json::parse(R"({
      "models": [{
        "name": "NoteEntity",
        "pluralName": "NoteEntities",
        "fields": [
          {"name": "id", "kind": "string", "required": true},
          {"name": "owner", "kind": "string"},
          {"name": "tags", "kind": "scalarList", "ofType": "string"},
          {"name": "parts", "kind": "embeddedList", "ofType": "PartEntity"},
          {"name": "createdAt", "kind": "dateTime", "readOnly": true}
        ],
        "indexes": [{"name": "byOwner", "fields": ["owner"]}],
        "authorization": [{"strategy": "owner", "provider": "oidc", "ownerField": "owner",
                           "identityClaim": "sub", "operations": ["create", "update", "delete", "read"]}]
      }],
      "embeddedTypes": [{
        "name": "PartEntity",
        "pluralName": "PartEntities",
        "fields": [{"name": "text", "kind": "string"}]
      }]
    })");
}

// Returns a reference into the caller's document, so that the mutations change the data under
// test. Adding to the models array can invalidate it.
Json &note(Json &data) { return data["models"][0]; }
Json &noteField(Json &data, const char *name)
{
    for (Json &field : note(data)["fields"]) {
        if (field["name"] == name)
            return field;
    }
    // A mistyped field name in a case ends the test with this exception. It is thrown while
    // mutating, outside the try block below, so it cannot pass for a rejection by the validator.
    throw std::runtime_error("no such field");
}

TEST(CatalogueGeneratorTest, AcceptsAValidCatalogue)
{
    // The rejection cases rest on this: if the base catalogue broke a rule itself, their messages
    // would come from the wrong fault.
    EXPECT_NO_THROW(validateCatalogue(validCatalogue()));
}

TEST(CatalogueGeneratorTest, RejectsDataThatBreaksARule)
{
    // The message is a fragment, so a case can leave out the type and field prefix. std::function
    // lets lambdas, each of a different type, share one array.
    const struct {
        const char *breakage;
        std::function<void(Json &)> mutate;
        const char *message;
    } cases[] = {
        {"a name used twice",
         [](Json &d) {
             // Copied before push_back, which may move the array's elements. The plural name
             // changes along with the name, so the twin fits the plural rule and only the clash
             // with the embedded type, whose names are registered first, is left to report.
             Json twin = note(d);
             twin["name"] = "PartEntity";
             twin["pluralName"] = "PartEntities";
             d["models"].push_back(twin);
         },
         "model \"PartEntity\": the name is used twice"},
        {"an embedded field naming an unknown type",
         [](Json &d) { noteField(d, "parts")["ofType"] = "PieceEntity"; },
         "model \"NoteEntity\" field \"parts\": \"ofType\" \"PieceEntity\" names no embedded type"},
        {"an embedded field naming a model",
         [](Json &d) { noteField(d, "parts")["ofType"] = "NoteEntity"; },
         "\"ofType\" \"NoteEntity\" names no embedded type"},
        {"a scalar list of an unsupported element kind",
         [](Json &d) { noteField(d, "tags")["ofType"] = "float"; },
         "field \"tags\": a scalarList needs \"ofType\" \"string\" or \"int\""},
        {"two authorization rules",
         [](Json &d) { note(d)["authorization"].push_back(note(d)["authorization"][0]); },
         "model \"NoteEntity\": needs exactly one authorization rule, has 2"},
        {"no authorization rule",
         [](Json &d) { note(d)["authorization"] = Json::array(); },
         "needs exactly one authorization rule, has 0"},
        {"an index over a missing field",
         [](Json &d) { note(d)["indexes"][0]["fields"] = {"owner", "createdOn"}; },
         "model \"NoteEntity\" index \"byOwner\": names \"createdOn\", which is no field of the model"},
        {"a plural name off the rule",
         [](Json &d) { note(d)["pluralName"] = "NoteEntitys"; },
         "plural name \"NoteEntitys\" breaks the plural rule, which gives \"NoteEntities\""},
        {"a read-only field that is no automatic timestamp",
         [](Json &d) { noteField(d, "owner")["readOnly"] = true; },
         "field \"owner\": only an optional createdAt or updatedAt dateTime of a model can be read-only"},
        {"operations out of order",
         [](Json &d) { note(d)["authorization"][0]["operations"] = {"read", "create"}; },
         "operations must be distinct and in the order create, update, delete, read"},
        {"a model keyed by id without an id field",
         [](Json &d) { note(d)["fields"].erase(0); },
         "has no primary-key index, so it needs a required string field \"id\""},
        {"rules on an embedded type",
         [](Json &d) { d["embeddedTypes"][0]["authorization"] = note(d)["authorization"]; },
         "embedded type \"PartEntity\": unknown key \"authorization\""},
        {"a misspelt flag",
         [](Json &d) { noteField(d, "owner")["requried"] = true; },
         "field \"owner\": unknown key \"requried\""},
        {"types out of name order",
         [](Json &d) {
             // Appended after "PartEntity", so the header check compares "PartEntity" <
             // "BlockEntity", finds it false and fails before any fields are looked at.
             d["embeddedTypes"].push_back({{"name", "BlockEntity"}, {"pluralName", "BlockEntities"},
                                           {"fields", Json::array({{{"name", "x"}, {"kind", "string"}}})}});
         },
         "embedded type \"BlockEntity\": must come after \"PartEntity\""},
    };
    for (const auto &c : cases) {
        // Adds the case's description to failures reported inside the loop body, since all cases
        // share the same assertion lines.
        SCOPED_TRACE(c.breakage);
        // A new catalogue for each case keeps one mutation from leaking into the next.
        Json data = validCatalogue();
        c.mutate(data);
        try {
            validateCatalogue(data);
            // Reached only when validation did not throw. The failure is non-fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const CatalogueDataError &error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace qv::catalogue
