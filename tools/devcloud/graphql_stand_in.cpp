/*
 * Answers GraphQL over HTTP POST and GraphQL subscriptions over a websocket, keeping its records
 * as JSON in memory, one table per model. A request's token is turned into an owner, the name in
 * its document is looked up in a fixed operation table, and the document and variables are
 * compared with what that table expects before a record is read or changed. A successful create or
 * update changes the table, passes the records on to the data folder and then sends the event to
 * the initialised websocket connections of the same owner. HTTP and websocket requests share the
 * owner lookup, the fault queue and the list of operation names seen. The routes hold a raw
 * pointer to the private state, so the destructor replaces them before that state is freed.
 */
#include "tools/devcloud/graphql_stand_in.h"

#include "tools/devcloud/data_folder.h"

#include "runtime/core/json.h"
#include "runtime/values/date_time.h"

#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QWebSocket>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace qv::devcloud {

namespace {

using Model = GraphQLStandIn::Model;
using Fault = GraphQLStandIn::Fault;

// ---- what the app sends ----------------------------------------------------------------

const QString kSettingsSelection = QStringLiteral(
    "owner output_language default_report_template_id soap_templates { report_template_code is_selected } "
    "assistant_response_preferences { section_template_code writing_preferences } useful_user_insights name "
    "speciality additional_certifications organization has_opted_out_of_onboarding user_vocabulary { key term } "
    "text_snippets { id trigger text } desktop_onboarding_completed push_to_talk_shortcuts { macos windows "
    "web_macos web_windows } desktop_dictation_sounds_enabled desktop_pill_location desktop_microphone_ids "
    "soap_section_settings { section_template_code writing_style detail_level } createdAt updatedAt owner");
// Documents are compared as whole strings, so the word order, the single spaces and the repeated
// owner are part of what a client must send.
const QString kTranscriptSelection = QStringLiteral("id owner createdAt transcript expiresAt archived updatedAt owner");
const QString kTemplateSelection = QStringLiteral(
    "id owner status structure_code display_name description type assistant_response_preferences { "
    "section_template_code writing_preferences } template_versions { id created_at created_by { id type } "
    "structure_code display_name description type assistant_response_preferences { section_template_code "
    "writing_preferences } } is_system_template source_file_s3 error_stack_trace archived createdAt updatedAt owner");

// The per-model facts that the shared get, create, update and list code works from, so that this
// code needs few branches on the model itself.
struct ModelInfo {
    Model model;
    QString name;
    QString key;                 // "owner" or "id"
    QStringList fields;          // top level, in schema order
    // checkedInput refuses these names and create fills each of them with the current time, so a
    // field listed here has to be a timestamp.
    QStringList keptByServer;    // never in an input
    // create demands each of these as a JSON string, not merely as a present member. The owner is
    // filled in from the caller before that check, so a client may leave it out.
    QStringList requiredAtCreate;
    QString selection;           // of queries and mutations
    // This goes into the document text and is also split at single spaces to pick an event's
    // fields. It must stay a flat list of names with one space between them, without nested
    // selections.
    QString subscriptionFields;  // of the app's subscriptions
};

// The entries must stand in the order of the numeric values of Model, because infoOf finds them by
// index.
const std::array<ModelInfo, 3> &models()
{
    // Built once, on the first call, and never changed, so the references infoOf hands out stay
    // valid while the program runs.
    static const std::array<ModelInfo, 3> infos{{
        {Model::userSettings, QStringLiteral("UserSettingsEntity"), QStringLiteral("owner"),
         QStringList{"owner", "output_language", "default_report_template_id", "soap_templates",
                     "assistant_response_preferences", "useful_user_insights", "name", "speciality",
                     "additional_certifications", "organization", "has_opted_out_of_onboarding", "user_vocabulary",
                     "text_snippets", "desktop_onboarding_completed", "push_to_talk_shortcuts",
                     "desktop_dictation_sounds_enabled", "desktop_pill_location", "desktop_microphone_ids",
                     "soap_section_settings", "createdAt", "updatedAt"},
         QStringList{"createdAt", "updatedAt"}, QStringList{"owner"}, kSettingsSelection, QStringLiteral("owner")},
        {Model::dictationTranscript, QStringLiteral("DictationTranscriptEntity"), QStringLiteral("id"),
         QStringList{"id", "owner", "createdAt", "transcript", "expiresAt", "archived", "updatedAt"},
         QStringList{"updatedAt"}, QStringList{"id", "owner", "createdAt", "transcript"}, kTranscriptSelection,
         QStringLiteral("id owner transcript createdAt archived")},
        {Model::reportTemplate, QStringLiteral("ReportTemplateEntity"), QStringLiteral("id"),
         QStringList{"id", "owner", "status", "structure_code", "display_name", "description", "type",
                     "assistant_response_preferences", "template_versions", "is_system_template", "source_file_s3",
                     "error_stack_trace", "archived", "createdAt", "updatedAt"},
         QStringList{"createdAt", "updatedAt"}, QStringList{"id"}, kTemplateSelection, QStringLiteral("id owner")},
    }};
    return infos;
}

// The index is the enumerator's value. A new enumerator therefore needs an entry in models(), a
// table in Private and a place in the lists that document() and restore() walk through.
const ModelInfo &infoOf(Model model)
{
    return models()[std::size_t(model)];
}

// Chooses the handler for an HTTP request and, through kindWord, the word its document must begin
// with. Subscriptions are answered over the websocket only.
enum class Kind { get, create, update, list, subscription };

struct Operation {
    QString name;
    Kind kind;
    Model model;
    QString document;  // empty for the settings get, whose key is written into the document
    QString event;     // subscriptions: "onCreate", "onUpdate" or "onDelete"
};

// Derives the type names from the verb and the model: "create" with DictationTranscriptEntity
// gives the field createDictationTranscriptEntity, the type CreateDictationTranscriptEntityInput
// and the type ModelDictationTranscriptEntityConditionInput.
QString mutationDocument(const QString &verb, const ModelInfo &info)
{
    const QString capital = verb.left(1).toUpper() + verb.mid(1);
    // The two spaces after "$condition:" belong to the expected text. Removing one would refuse
    // each mutation that still sends both.
    return QStringLiteral("mutation %1%2($input: %3%2Input!, $condition:  Model%2ConditionInput) { %1%2(input: $input, "
                          "condition: $condition) { %4 } }")
        .arg(verb, info.name, capital, info.selection);
}

// Writes out the documents once, so that a request can be checked by comparing strings instead of
// parsing GraphQL. Names must be unique, as emplace ignores a second entry with the same key.
std::map<QString, Operation> buildOperations()
{
    std::map<QString, Operation> operations;
    // std::move is only a cast here. The pair copies the name into its key first and then moves
    // the operation into its value, so the key is not taken from an emptied operation.
    const auto add = [&](Operation operation) { operations.emplace(operation.name, std::move(operation)); };
    add({QStringLiteral("getUserSettingsEntity"), Kind::get, Model::userSettings, QString(), QString()});
    add({QStringLiteral("getReportTemplateEntity"), Kind::get, Model::reportTemplate,
         QStringLiteral("query getReportTemplateEntity($id: ID!) { getReportTemplateEntity(id: $id) { ") + kTemplateSelection
             + QStringLiteral(" } }"),
         QString()});
    // Templates get no mutation. Their records arrive through putRecord or restore, and a mutation
    // that names them is refused like an unknown operation.
    for (const QString &verb : {QStringLiteral("create"), QStringLiteral("update")}) {
        const Kind kind = verb == u"create" ? Kind::create : Kind::update;
        add({verb + QStringLiteral("UserSettingsEntity"), kind, Model::userSettings,
             mutationDocument(verb, infoOf(Model::userSettings)), QString()});
        add({verb + QStringLiteral("DictationTranscriptEntity"), kind, Model::dictationTranscript,
             mutationDocument(verb, infoOf(Model::dictationTranscript)), QString()});
    }
    // The argument owner is fed from $queryField, which is why list() reads the owner from a
    // variable of that name.
    add({QStringLiteral("dictationsByOwner"), Kind::list, Model::dictationTranscript,
         QStringLiteral("query dictationsByOwner($filter: ModelDictationTranscriptEntityFilterInput, $limit: Int, "
                        "$nextToken: String, $queryField: String!, $sortDirection: ModelSortDirection) { "
                        "dictationsByOwner(filter: $filter, limit: $limit, nextToken: $nextToken, owner: $queryField, "
                        "sortDirection: $sortDirection) { items { ")
             + kTranscriptSelection + QStringLiteral(" } nextToken } }"),
         QString()});
    // This document declares no $sortDirection, yet list() requires that key among the variables
    // here too, with the value null.
    add({QStringLiteral("reportTemplateEntitiesByOwner"), Kind::list, Model::reportTemplate,
         QStringLiteral("query reportTemplateEntitiesByOwner($filter: ModelReportTemplateEntityFilterInput, $limit: Int, "
                        "$nextToken: String, $queryField: String!) { reportTemplateEntitiesByOwner(filter: $filter, "
                        "limit: $limit, nextToken: $nextToken, owner: $queryField) { items { ")
             + kTemplateSelection + QStringLiteral(" } nextToken } }"),
         QString()});
    // Each model gets one subscription per event, for example "subscription
    // onCreateReportTemplateEntity { onCreateReportTemplateEntity { id owner } }".
    for (const ModelInfo &info : models()) {
        for (const QString &event : {QStringLiteral("onCreate"), QStringLiteral("onUpdate"), QStringLiteral("onDelete")}) {
            const QString name = event + info.name;
            add({name, Kind::subscription, info.model,
                 QStringLiteral("subscription %1 { %1 { %2 } }").arg(name, info.subscriptionFields), event});
        }
    }
    return operations;
}

// The operation a document names: its kind word and its name.
std::optional<std::pair<QString, QString>> operationOf(const QString &document)
{
    // Anchored at the start, with one space after the kind word. "query dictationsByOwner($filter:
    // ..." gives "query" and "dictationsByOwner", while leading blanks or a document without a
    // name give no match.
    static const QRegularExpression head(QStringLiteral("^(query|mutation|subscription) ([_A-Za-z][_0-9A-Za-z]*)"));
    const auto match = head.match(document);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return std::pair(match.captured(1), match.captured(2));
}

// Gets and lists share a word, as do both mutations. handle() compares it with the document's
// first word, so a known name under the wrong word is refused.
QString kindWord(Kind kind)
{
    switch (kind) {
    case Kind::get:
    case Kind::list: return QStringLiteral("query");
    case Kind::create:
    case Kind::update: return QStringLiteral("mutation");
    case Kind::subscription: return QStringLiteral("subscription");
    }
    // No enumerator gets here; the return covers a value outside the enumeration.
    return QString();
}

// Reads a GraphQL string literal starting at `at`; the value and the position after it.
std::optional<std::pair<QString, qsizetype>> readStringLiteral(const QString &text, qsizetype at)
{
    // The literal must begin exactly at this position, as blanks are not skipped. A caller can
    // compare the rest of the text from the returned position on, which lies just behind the
    // closing quote.
    if (at >= text.size() || text[at] != u'"') {
        return std::nullopt;
    }
    QString value;
    for (qsizetype i = at + 1; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'"') {
            return std::pair(value, i + 1);
        }
        if (c.unicode() < 0x20 && c != u'\t') {
            return std::nullopt; // a raw line break or control character cannot stand in a literal
        }
        if (c != u'\\') {
            value += c;
            continue;
        }
        // A backslash at the very end has nothing to escape, so the literal is unfinished.
        if (++i >= text.size()) {
            return std::nullopt;
        }
        switch (text[i].unicode()) {
        case u'"': value += u'"'; break;
        case u'\\': value += u'\\'; break;
        case u'/': value += u'/'; break;
        case u'b': value += u'\b'; break;
        case u'f': value += u'\f'; break;
        case u'n': value += u'\n'; break;
        case u'r': value += u'\r'; break;
        case u't': value += u'\t'; break;
        case u'u': {
            bool ok = false;
            const uint code = text.mid(i + 1, 4).toUInt(&ok, 16);
            // mid() returns fewer than four characters near the end of the text, and those could
            // still convert. The index check makes sure that all four are there.
            if (!ok || i + 4 >= text.size()) {
                return std::nullopt;
            }
            value += QChar(char16_t(code));
            i += 4;
            break;
        }
        default: return std::nullopt;
        }
    }
    // The text ended before a closing quote.
    return std::nullopt;
}

// A failure answered as a GraphQL error.
struct GraphQLFailure {
    QString errorType;
    QString message;
    // The status also decides the shape of the answer. With 200, failureResponse adds data holding
    // a null result; with another status the answer has errors alone.
    int status = 200;
};

// For requests that differ from the expected document, variables or input. Most callers throw the
// result; handle() answers it directly when it finds no operation to run.
GraphQLFailure invalid(const QString &message)
{
    return GraphQLFailure{QStringLiteral("ValidationError"), QStringLiteral("devcloud: ") + message, 400};
}

// The status stays 200, so the client sees a normal HTTP answer with a null result beside the
// error.
GraphQLFailure notAuthorized(const QString &operation, const ModelInfo &info)
{
    return GraphQLFailure{QStringLiteral("Unauthorized"),
                          QStringLiteral("Not Authorized to access %1 on type %2").arg(operation, info.name)};
}

// Shared by a create whose key exists already and an update whose key does not exist.
GraphQLFailure conditionFailed()
{
    return GraphQLFailure{QStringLiteral("DynamoDB:ConditionalCheckFailedException"),
                          QStringLiteral("The conditional request failed")};
}

// The result is a list with one object. The nesting of the braces matters: with one pair fewer,
// Json::array would build a list of two name and value pairs instead.
Json errorsOf(const GraphQLFailure &failure)
{
    return Json::array({{{"errorType", toStd(failure.errorType)}, {"message", toStd(failure.message)}}});
}

// The variables must have exactly these keys.
void requireKeys(const Json &variables, const QString &operation, const QStringList &keys)
{
    // Sorted copies are compared, so the order of the keys does not matter, while the message
    // shows them as they came. A key with a null value counts as present. The handlers rely on
    // this check when they read the variables with at(), which throws on a missing key.
    QStringList present;
    for (const auto &[key, value] : variables.items()) {
        present << fromStd(key);
    }
    QStringList sortedPresent = present;
    QStringList sortedKeys = keys;
    sortedPresent.sort();
    sortedKeys.sort();
    if (sortedPresent != sortedKeys) {
        throw invalid(QStringLiteral("the variables of %1 must be exactly {%2}, not {%3}.")
                          .arg(operation, keys.join(QStringLiteral(", ")), present.join(QStringLiteral(", "))));
    }
}

// Gives an empty string for null, numbers and other types that are not strings, so callers can
// compare or test the result without looking at the type first.
QString textOf(const Json &value)
{
    return value.is_string() ? fromStd(value.get<std::string>()) : QString();
}

// Reads the server's clock and not the system's, so a test that supplies its own clock decides the
// timestamps.
QString nowText(const Clock &clock)
{
    return DateTime::fromTimePoint(clock.now()).toString();
}

} // namespace

// ---- the stand-in ----------------------------------------------------------------------

class GraphQLStandIn::Private {
public:
    struct Subscription {
        QString id;
        // Points into the operations map, which is const and therefore keeps its entries in place
        // for as long as Private lives.
        const Operation *operation;
    };

    // One accepted realtime socket. It is held through a unique_ptr because the signal handlers
    // keep its raw address, which must not change when the vector of connections grows.
    struct Connection {
        // The server owns the socket and deletes it after it disconnects, so this pointer has to
        // become null by itself.
        QPointer<QWebSocket> socket;
        // Taken from the upgrade request but looked up only at connection_init. An unknown token
        // therefore passes the handshake and is refused afterwards with connection_error.
        QString token;
        std::optional<QString> owner; // set by connection_init
        std::vector<Subscription> subscriptions;
        Timer keepAlive;
        // Ours only: the server keeps its own connections to the socket.
        std::vector<QMetaObject::Connection> links;

        // Has to run before this object is freed while its socket lives on, because the handlers
        // hold raw pointers to it and to Private.
        void unlink()
        {
            for (const auto &link : links) {
                QObject::disconnect(link);
            }
            links.clear();
        }
    };

    // The map finds a record by its key and the list gives the sequence for saving and paging.
    // Both must change together: document() fetches each listed key with at(), which throws if the
    // map lacks it.
    struct Table {
        std::map<QString, Json> records;
        QStringList order; // keys in the order they were first stored
    };

    explicit Private(DevCloudServer &s) : server(s), operations(buildOperations())
    {
        // The default lookup knows the tokens given to registerToken. setOwnerLookup replaces it
        // as a whole, after which those tokens are no longer consulted.
        lookup = [this](const QString &token) -> std::optional<QString> {
            const auto found = tokens.constFind(token);
            return found == tokens.cend() ? std::nullopt : std::optional<QString>(*found);
        };
    }

    // ---- records ---------------------------------------------------------------------

    Table &table(Model model) { return tables[std::size_t(model)]; }
    const Table &table(Model model) const { return tables[std::size_t(model)]; }

    // Puts the whole record under its key without merging, checking its fields or sending an
    // event. A record that replaces another keeps the earlier one's place in the order.
    void store(Model model, const Json &record)
    {
        const QString key = textOf(record.value(toStd(infoOf(model).key), Json()));
        Table &t = table(model);
        if (!t.records.count(key)) {
            t.order << key;
        }
        t.records[key] = record;
        keep();
    }

    // ---- what outlives a restart -----------------------------------------------------

    static constexpr const char *kDocument = "records";

    // Each model's records in the order they were first stored.
    Json document() const
    {
        // Each model is saved as an array because the sequence is data too: lists of templates
        // follow it, and restore() rebuilds it from the array.
        Json saved = Json::object();
        for (const Model model : {Model::userSettings, Model::dictationTranscript, Model::reportTemplate}) {
            Json records = Json::array();
            for (const QString &key : table(model).order) {
                records.push_back(table(model).records.at(key));
            }
            saved[toStd(infoOf(model).name)] = std::move(records);
        }
        return saved;
    }

    // Replaces the contents of all tables, so a model that the saved object does not mention ends
    // up empty. Entries that are not objects or lack the key field are skipped. Of two entries
    // with the same key, the later one wins but takes the earlier one's place.
    void restore(const Json &saved)
    {
        for (const Model model : {Model::userSettings, Model::dictationTranscript, Model::reportTemplate}) {
            table(model) = Table{};
            for (const Json &record : saved.value(toStd(infoOf(model).name), Json::array())) {
                if (record.is_object() && record.contains(toStd(infoOf(model).key))) {
                    const QString key = textOf(record.at(toStd(infoOf(model).key)));
                    if (!table(model).records.count(key)) {
                        table(model).order << key;
                    }
                    // Written straight into the table, since store() would call keep() again for
                    // each record being read back.
                    table(model).records[key] = record;
                }
            }
        }
    }

    // Called after each change by store, update and deleteRecord, and before the event is sent. It
    // passes a function that builds the document, not the finished document.
    void keep() const { keepDocument(folder, kDocument, [this] { return document(); }); }

    // Every top-level field of the model, in schema order.
    static Json shaped(const ModelInfo &info, const Json &record)
    {
        // Fields the record lacks become null, and members unknown to the model are left out.
        // Nested selections are not applied: a nested value goes out as it is stored.
        Json result = Json::object();
        for (const QString &field : info.fields) {
            const std::string name = toStd(field);
            result[name] = record.contains(name) ? record.at(name) : Json(nullptr);
        }
        return result;
    }

    // ---- HTTP ------------------------------------------------------------------------

    HttpResponse handle(const HttpRequest &request)
    {
        // The whole header value goes to the lookup, without cutting off a scheme such as Bearer.
        // Since this comes first, an unknown caller gets 401 even with a broken body, and the
        // operation is not recorded.
        const std::optional<QString> caller = lookup(QString::fromUtf8(request.header("Authorization")));
        if (!caller) {
            return HttpResponse::json(
                Json{{"errors",
                      errorsOf({QStringLiteral("UnauthorizedException"), QStringLiteral("You are not authorized to make this call.")})}},
                401);
        }
        // With exceptions turned off, broken JSON becomes a discarded value, which is not an
        // object and so is answered with 400 below. Leaving out the variables is allowed, but an
        // explicit null for them is refused.
        const Json body = Json::parse(request.body.toStdString(), nullptr, false);
        if (!body.is_object() || !body.contains("query") || !body.at("query").is_string()
            || (body.contains("variables") && !body.at("variables").is_object())) {
            return HttpResponse::json(Json{{"errors", errorsOf({QStringLiteral("MalformedHttpRequestException"),
                                                                QStringLiteral("The request is not a GraphQL request.")})}},
                                      400);
        }
        const QString document = textOf(body.at("query"));
        const Json variables = body.value("variables", Json::object());
        const auto named = operationOf(document);
        if (named) {
            // Recorded before the name, document or variables are checked, so operations() also
            // lists requests that were refused or met a fault.
            handled << named->second;
        }
        const auto found = named ? operations.find(named->second) : operations.end();
        if (found == operations.end() || found->second.kind == Kind::subscription
            || kindWord(found->second.kind) != named->first) {
            // This failure has status 400, for which failureResponse makes no use of the operation
            // name. Without a name to report, the message quotes the first 40 characters of the
            // document.
            return failureResponse(
                invalid(QStringLiteral("no answer for the operation %1.").arg(named ? named->second : document.left(40))),
                QString());
        }
        const Operation &operation = found->second;
        // Only GraphQLFailure becomes a GraphQL answer here. Other exceptions pass through to the
        // server, which answers them with 500.
        try {
            // Faults come before the check of the document, so even a request that would be
            // refused uses one up. The endlessPages and refuseSubscription kinds stay queued for
            // list() and start().
            if (auto fault = takeFault(operation, {Fault::Kind::graphQLErrors, Fault::Kind::missingData})) {
                if (fault->kind == Fault::Kind::missingData) {
                    // Here data itself is null and there are no errors, unlike a failure with
                    // status 200, where data is an object holding a null result.
                    return HttpResponse::json(Json{{"data", nullptr}});
                }
                throw GraphQLFailure{fault->errorType, fault->message};
            }
            Json data;
            switch (operation.kind) {
            case Kind::get: data = get(operation, document, variables, *caller); break;
            case Kind::create: data = create(operation, document, variables, *caller); break;
            case Kind::update: data = update(operation, document, variables, *caller); break;
            case Kind::list: data = list(operation, document, variables, *caller); break;
            // Subscriptions were refused above; the case only completes the switch.
            case Kind::subscription: break;
            }
            // The result goes under the operation's name, as in
            // {"data":{"getUserSettingsEntity":{...}}}. A get that found no record puts null
            // there.
            Json answer{{"data", Json::object()}};
            answer["data"][toStd(operation.name)] = std::move(data);
            return HttpResponse::json(answer);
        } catch (const GraphQLFailure &failure) {
            return failureResponse(failure, operation.name);
        }
    }

    static HttpResponse failureResponse(const GraphQLFailure &failure, const QString &operation)
    {
        Json answer = Json::object();
        // A refused create thus answers {"data":{"createUserSettingsEntity":null},"errors":[...]}.
        if (failure.status == 200) {
            answer["data"] = Json::object();
            answer["data"][toStd(operation)] = nullptr;
        }
        answer["errors"] = errorsOf(failure);
        return HttpResponse::json(answer, failure.status);
    }

    // Hands out the first queued fault of a wanted kind whose operation is empty or equals this
    // one; faults that do not fit keep their place. A fault with times 2 is returned twice and
    // leaves the queue at the second call.
    std::optional<Fault> takeFault(const Operation &operation, std::initializer_list<Fault::Kind> kinds)
    {
        for (qsizetype i = 0; i < faults.size(); ++i) {
            Fault &fault = faults[i];
            const bool kindFits = std::find(kinds.begin(), kinds.end(), fault.kind) != kinds.end();
            const bool listFits = fault.kind != Fault::Kind::endlessPages || operation.kind == Kind::list;
            if (kindFits && listFits && (fault.operation.isEmpty() || fault.operation == operation.name)) {
                // Copied before the countdown, because removeAt destroys the element that the
                // reference names.
                Fault taken = fault;
                if (--fault.times <= 0) {
                    faults.removeAt(i);
                }
                return taken;
            }
        }
        return std::nullopt;
    }

    // Even a different blank is refused, so the message carries both texts for comparison. arg()
    // with several strings fills all places in one pass, so a percent sign in the client's
    // document is not taken for a placeholder.
    static void requireDocument(const Operation &operation, const QString &document)
    {
        if (document != operation.document) {
            throw invalid(QStringLiteral("the document of %1 is not the expected one. Expected: %2 Got: %3")
                              .arg(operation.name, operation.document, document));
        }
    }

    Json get(const Operation &operation, const QString &document, const Json &variables, const QString &caller)
    {
        const ModelInfo &info = infoOf(operation.model);
        // Comes before the at() below, which needs the key to be there: "owner" for settings and
        // "id" for templates.
        requireKeys(variables, operation.name, {info.key});
        const QString key = textOf(variables.at(toStd(info.key)));
        if (operation.document.isEmpty()) {
            // The settings record's key is written into the document as a text literal.
            const QString prefix = QStringLiteral("query %1 { %1(owner: ").arg(operation.name);
            const QString suffix = QStringLiteral(") { ") + info.selection + QStringLiteral(" } }");
            const auto literal = document.startsWith(prefix) ? readStringLiteral(document, prefix.size()) : std::nullopt;
            if (!literal || document.mid(literal->second) != suffix) {
                throw invalid(QStringLiteral("the document of %1 is not the expected one. Expected: %2\"<owner>\"%3 Got: %4")
                                  .arg(operation.name, prefix, suffix, document));
            }
            // The owner appears in both the document and the variables. The record is looked up by
            // the variable, so a document asking for someone else must not pass unnoticed.
            if (literal->first != key) {
                throw invalid(QStringLiteral("the owner in the document of %1 differs from its variables.").arg(operation.name));
            }
        } else {
            requireDocument(operation, document);
        }
        const auto &records = table(operation.model).records;
        const auto found = records.find(key);
        // An unknown key is not an error and gives a null result, whereas a record of another
        // owner is answered with Unauthorized.
        if (found == records.end()) {
            return nullptr;
        }
        if (textOf(found->second.value("owner", Json())) != caller) {
            throw notAuthorized(operation.name, info);
        }
        return shaped(info, found->second);
    }

    // The input of a mutation: only the model's own fields, never the ones the server keeps.
    static const Json &checkedInput(const Operation &operation, const Json &variables)
    {
        // requireKeys must have run first, since at() needs the input to exist. The result refers
        // into the variables and is valid only as long as they are.
        const ModelInfo &info = infoOf(operation.model);
        const Json &input = variables.at("input");
        if (!input.is_object()) {
            throw invalid(QStringLiteral("the input of %1 is not an object.").arg(operation.name));
        }
        for (const auto &[key, value] : input.items()) {
            const QString field = fromStd(key);
            // A transcript may bring its own createdAt, for example, but not updatedAt, which is
            // listed as kept by the server. A misspelt or unknown name is refused instead of being
            // stored.
            if (!info.fields.contains(field) || info.keptByServer.contains(field)) {
                throw invalid(QStringLiteral("the input of %1 may not hold \"%2\".").arg(operation.name, field));
            }
        }
        return input;
    }

    Json create(const Operation &operation, const QString &document, const Json &variables, const QString &caller)
    {
        const ModelInfo &info = infoOf(operation.model);
        requireDocument(operation, document);
        // A create must not send a condition, not even null, while an update has to send one that
        // is null.
        requireKeys(variables, operation.name, {QStringLiteral("input")});
        // A copy, because the owner and the timestamps are added to it while the variables stay as
        // they came.
        Json record = checkedInput(operation, variables);
        const Json owner = record.value("owner", Json());
        // A missing or null owner means the caller. Another owner's name is refused and not
        // silently replaced.
        if (!owner.is_null() && textOf(owner) != caller) {
            throw notAuthorized(operation.name, info);
        }
        // Has to come before the check of the required fields, because the owner can be one of
        // them and is the key of the settings.
        record["owner"] = toStd(caller);
        for (const QString &field : info.requiredAtCreate) {
            if (!record.contains(toStd(field)) || !record.at(toStd(field)).is_string()) {
                throw invalid(QStringLiteral("the input of %1 lacks \"%2\".").arg(operation.name, field));
            }
        }
        const QString key = textOf(record.at(toStd(info.key)));
        // A create never overwrites. The test looks at the key alone, so it also fails when the
        // existing record belongs to someone else.
        if (table(operation.model).records.count(key)) {
            throw conditionFailed();
        }
        // checkedInput has refused these names in the input, so their values can only come from
        // the server's clock.
        for (const QString &field : info.keptByServer) {
            record[toStd(field)] = toStd(nowText(server.clock()));
        }
        store(operation.model, record);
        // Sent after storing, so a client that reads the record on hearing of it will find it.
        publish(operation.model, QStringLiteral("onCreate"), record);
        return shaped(info, record);
    }

    Json update(const Operation &operation, const QString &document, const Json &variables, const QString &caller)
    {
        const ModelInfo &info = infoOf(operation.model);
        requireDocument(operation, document);
        requireKeys(variables, operation.name, {QStringLiteral("input"), QStringLiteral("condition")});
        if (!variables.at("condition").is_null()) {
            throw invalid(QStringLiteral("the condition of %1 must be null.").arg(operation.name));
        }
        const Json &input = checkedInput(operation, variables);
        for (const auto &[key, value] : input.items()) {
            // A partial update names only what changes: a null would clear the stored value.
            if (value.is_null()) {
                throw invalid(QStringLiteral("the input of %1 holds null for \"%2\".").arg(operation.name, fromStd(key)));
            }
        }
        // A record with an id cannot change hands through an update. Settings are keyed by their
        // owner, so there the input has to name it.
        if (info.key == u"id" && input.contains("owner")) {
            throw invalid(QStringLiteral("the input of %1 may not name the owner.").arg(operation.name));
        }
        if (!input.contains(toStd(info.key))) {
            throw invalid(QStringLiteral("the input of %1 lacks its key \"%2\".").arg(operation.name, info.key));
        }
        auto &records = table(operation.model).records;
        const auto found = records.find(textOf(input.at(toStd(info.key))));
        // An update never creates a record; the client has to send a create for a new key.
        if (found == records.end()) {
            throw conditionFailed();
        }
        if (textOf(found->second.value("owner", Json())) != caller) {
            throw notAuthorized(operation.name, info);
        }
        Json &record = found->second;
        // All checks are over by now, so a refused update leaves the record untouched. Values are
        // replaced whole at the top level: a list or object in the input takes the place of the
        // stored one and is not merged into it.
        for (const auto &[key, value] : input.items()) {
            record[key] = value;
        }
        // Set even when the input holds nothing but the key; such an update is published as well.
        record["updatedAt"] = toStd(nowText(server.clock()));
        // Copied after updatedAt is set, so the event and the answer show the same state.
        const Json stored = record;
        keep();
        publish(operation.model, QStringLiteral("onUpdate"), stored);
        return shaped(info, stored);
    }

    Json list(const Operation &operation, const QString &document, const Json &variables, const QString &caller)
    {
        const ModelInfo &info = infoOf(operation.model);
        requireDocument(operation, document);
        requireKeys(variables, operation.name,
                    {QStringLiteral("filter"), QStringLiteral("limit"), QStringLiteral("nextToken"),
                     QStringLiteral("queryField"), QStringLiteral("sortDirection")});
        const bool history = operation.model == Model::dictationTranscript;
        // The filter and the sort direction are compared with one fixed value per model and not
        // interpreted. The sorting and the skipping of archived records below are written to match
        // these values and must change along with them.
        const Json expectedFilter = history ? Json(nullptr) : Json{{"archived", {{"ne", true}}}};
        const Json expectedSort = history ? Json("DESC") : Json(nullptr);
        if (variables.at("filter") != expectedFilter || variables.at("sortDirection") != expectedSort) {
            throw invalid(QStringLiteral("%1 takes the filter %2 and the sort direction %3.")
                              .arg(operation.name, fromStd(expectedFilter.dump()), fromStd(expectedSort.dump())));
        }
        const Json &limit = variables.at("limit");
        const Json &token = variables.at("nextToken");
        // A limit of 0 has to be refused: the page would end where it began, and its token would
        // lead back to the same place forever.
        if (!limit.is_number_integer() || limit.get<std::int64_t>() < 1 || !variables.at("queryField").is_string()
            || !(token.is_null() || token.is_string())) {
            throw invalid(QStringLiteral("the limit, next-page token or query field of %1 has the wrong type.")
                              .arg(operation.name));
        }
        if (textOf(variables.at("queryField")) != caller) {
            throw notAuthorized(operation.name, info);
        }

        // Reached only after the other checks, so a malformed request does not use up the fault.
        // Each answer is empty and has a new token, "endless-1", then "endless-2", so a client
        // that watches for repeated tokens goes on asking. Once the fault is used up, such a token
        // is refused as invalid.
        if (auto fault = takeFault(operation, {Fault::Kind::endlessPages})) {
            ++endlessTokens;
            return Json{{"items", Json::array()}, {"nextToken", "endless-" + std::to_string(endlessTokens)}};
        }

        // The owner's records in index order: the history newest first, templates as stored.
        const Table &t = table(operation.model);
        // Points into the table's map instead of copying records; this holds because nothing
        // changes the table before list() returns.
        std::vector<const Json *> partition;
        for (const QString &key : t.order) {
            const auto found = t.records.find(key);
            if (found != t.records.end() && textOf(found->second.value("owner", Json())) == caller) {
                partition.push_back(&found->second);
            }
        }
        if (history) {
            // Orders by the parsed time, seconds first and then nanoseconds, and not by the text.
            // A createdAt that cannot be parsed counts as time zero, which puts the record behind
            // those with later dates.
            const auto instant = [](const Json *record) {
                const auto time = DateTime::tryParse(textOf(record->value("createdAt", Json())));
                return time ? std::pair(time->epochSeconds(), time->nanosecond()) : std::pair(std::int64_t(0), 0);
            };
            // Stable, so records of the same instant keep their stored order and do not change
            // places between two page requests.
            std::stable_sort(partition.begin(), partition.end(),
                             [&](const Json *a, const Json *b) { return instant(a) > instant(b); });
        }

        qsizetype offset = 0;
        if (token.is_string()) {
            const QString decoded =
                QString::fromUtf8(QByteArray::fromBase64(QByteArray::fromStdString(token.get<std::string>()),
                                                         QByteArray::Base64UrlEncoding));
            bool ok = false;
            // A token is the operation name, a colon and an offset in URL-safe base64:
            // "dictationsByOwner:20" goes on with the twenty-first record. The offset counts in
            // the list as it is now, so records added or deleted between two pages shift what
            // follows.
            offset = decoded.section(u':', 1).toLongLong(&ok);
            // The name ties a token to the list that issued it. An offset equal to the size is
            // accepted and gives an empty last page, which can happen when records were deleted in
            // the meantime.
            if (!ok || decoded.section(u':', 0, 0) != operation.name || offset < 0 || offset > qsizetype(partition.size())) {
                throw GraphQLFailure{QStringLiteral("InvalidNextTokenException"), QStringLiteral("Invalid nextToken")};
            }
        }
        // As the back end does, the limit counts the records read; the filter then thins the page.
        const qsizetype end = std::min<qsizetype>(partition.size(), offset + limit.get<std::int64_t>());
        Json items = Json::array();
        // With five templates, a limit of 2 and the second one archived, the first page holds one
        // item and its token points to offset 2. A page can even be empty and still have a token,
        // so a client must go by the token and not by the item count.
        for (qsizetype i = offset; i < end; ++i) {
            const Json &record = *partition[std::size_t(i)];
            // Only a stored true hides a template. A missing member, null or false counts as not
            // archived.
            if (!history && record.value("archived", Json()) == Json(true)) {
                continue;
            }
            items.push_back(shaped(info, record));
        }
        Json next = nullptr;
        // Tells from the records left whether there is another page. With four records and a limit
        // of 2, the second page ends at 4 and gets a null token, so no empty page follows.
        if (end < qsizetype(partition.size())) {
            next = QStringLiteral("%1:%2").arg(operation.name).arg(end).toUtf8().toBase64(QByteArray::Base64UrlEncoding).toStdString();
        }
        return Json{{"items", std::move(items)}, {"nextToken", std::move(next)}};
    }

    // ---- realtime --------------------------------------------------------------------

    QString expectedHost() const { return QStringLiteral("127.0.0.1:%1").arg(server.port()); }

    // The authorisation a realtime client opens with; HttpError refuses the upgrade.
    QString checkUpgrade(const HttpRequest &request) const
    {
        // Runs twice for each connection: as the route's check, where an HttpError stops the
        // handshake, and again in accept(), which needs the token it returns. It must therefore
        // stay free of side effects.
        const QList<QByteArray> offered = request.header("Sec-WebSocket-Protocol").split(',');
        const bool speaksGraphQLWs = std::any_of(offered.begin(), offered.end(),
                                                 [](const QByteArray &p) { return p.trimmed() == "graphql-ws"; });
        if (!speaksGraphQLWs) {
            throw HttpError(400, "The realtime endpoint speaks the graphql-ws subprotocol only.");
        }
        if (request.query.queryItemValue(QStringLiteral("payload"), QUrl::FullyDecoded) != u"e30=") {
            throw HttpError(400, "The payload parameter must be e30=.");
        }
        // On a character that is not base64 the decoding yields an empty array, which then fails
        // to parse as JSON and ends in the 400 below.
        const QByteArray header = QByteArray::fromBase64(
            request.query.queryItemValue(QStringLiteral("header"), QUrl::FullyDecoded).toLatin1(),
            QByteArray::AbortOnBase64DecodingErrors);
        const Json authorization = Json::parse(header.toStdString(), nullptr, false);
        // Exactly these two members are accepted. The host is compared as text including the port,
        // so "localhost" is refused in place of 127.0.0.1.
        if (!authorization.is_object() || authorization.size() != 2 || !authorization.contains("Authorization")
            || !authorization.at("Authorization").is_string() || textOf(authorization.value("host", Json())) != expectedHost()) {
            throw HttpError(400, "The header parameter must name the Authorization and the API's host.");
        }
        return textOf(authorization.at("Authorization"));
    }

    void accept(QWebSocket *socket, const HttpRequest &request)
    {
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        connection->token = checkUpgrade(request);
        Connection *raw = connection.get();
        // The socket is also the context object, so Qt removes the handlers when it is deleted.
        // The stored links allow them to be cut earlier, while the socket still exists.
        raw->links.push_back(QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                                              [this, raw](const QString &text) { receive(*raw, text); }));
        // forget() frees the object that raw points to, so nothing may follow it in this handler.
        raw->links.push_back(QObject::connect(socket, &QWebSocket::disconnected, socket, [this, raw] { forget(raw); }));
        connections.push_back(std::move(connection));
    }

    void forget(const Connection *connection)
    {
        std::erase_if(connections, [&](const auto &candidate) { return candidate.get() == connection; });
    }

    // A message for a socket that is already gone is dropped without an error.
    static void send(const Connection &connection, const Json &message)
    {
        if (connection.socket) {
            connection.socket->sendTextMessage(fromStd(message.dump()));
        }
    }

    static void sendError(const Connection &connection, const QString &id, const QString &errorType,
                          const QString &message)
    {
        Json error{{"type", "error"}};
        // Without an id the error concerns the connection as a whole and not one subscription.
        if (!id.isEmpty()) {
            error["id"] = toStd(id);
        }
        error["payload"] = Json{{"errors", errorsOf({errorType, message})}};
        send(connection, error);
    }

    void receive(Connection &connection, const QString &text)
    {
        // Broken JSON or a value that is not an object leaves the type empty and ends in the last
        // branch, which answers with an error and leaves the connection open.
        const Json message = Json::parse(text.toStdString(), nullptr, false);
        const QString type = message.is_object() ? textOf(message.value("type", Json())) : QString();
        if (type == u"connection_init") {
            initialize(connection);
        } else if (type == u"start") {
            start(connection, message);
        } else if (type == u"stop") {
            const QString id = textOf(message.value("id", Json()));
            // An id that is not in use removes nothing but is answered with complete all the same.
            std::erase_if(connection.subscriptions, [&](const Subscription &s) { return s.id == id; });
            send(connection, Json{{"type", "complete"}, {"id", toStd(id)}});
        } else {
            sendError(connection, QString(), QStringLiteral("UnsupportedOperation"),
                      QStringLiteral("%1 not supported").arg(type.isEmpty() ? QStringLiteral("The message") : type));
        }
    }

    void initialize(Connection &connection)
    {
        // A second connection_init changes nothing: the owner, the subscriptions and the running
        // keep-alive stay as they are.
        if (connection.owner) {
            sendError(connection, QString(), QStringLiteral("UnsupportedOperation"),
                      QStringLiteral("The connection is initialised already."));
            return;
        }
        connection.owner = lookup(connection.token);
        if (!connection.owner) {
            send(connection, Json{{"type", "connection_error"},
                                  {"payload",
                                   {{"errors",
                                     {{{"errorType", "UnauthorizedException"},
                                       {"message", "You are not authorized to make this call."},
                                       {"errorCode", 401}}}}}}});
            if (connection.socket) {
                // Closing can bring on the disconnected signal, whose handler frees this
                // connection, so nothing here may use it afterwards.
                connection.socket->close();
            }
            return;
        }
        send(connection, Json{{"type", "connection_ack"}, {"payload", {{"connectionTimeoutMs", connectionTimeout.count()}}}});
        // The timer's function holds its own guarded pointer to the socket and no reference to the
        // connection, which may be freed earlier.
        QPointer<QWebSocket> socket = connection.socket;
        connection.keepAlive = server.clock().periodic(keepAliveInterval, [socket] {
            if (socket) {
                socket->sendTextMessage(QStringLiteral(R"({"type":"ka"})"));
            }
        });
    }

    void start(Connection &connection, const Json &message)
    {
        const QString id = textOf(message.value("id", Json()));
        // This and the following refusals only send an error with the id; the connection and its
        // other subscriptions go on.
        if (!connection.owner) {
            sendError(connection, id, QStringLiteral("UnsupportedOperation"),
                      QStringLiteral("Start before the connection was initialised."));
            return;
        }
        const Json payload = message.value("payload", Json());
        // The document arrives as JSON text inside the JSON message, so it is parsed a second
        // time. Missing or broken text gives a discarded value, which the next check refuses.
        const Json data = payload.is_object() ? Json::parse(textOf(payload.value("data", Json())).toStdString(), nullptr, false)
                                              : Json();
        const Json authorization =
            payload.is_object() ? payload.value("extensions", Json::object()).value("authorization", Json()) : Json();
        // The variables must be present and be {}, since a missing member reads as null and is
        // refused.
        if (id.isEmpty() || !data.is_object() || !data.contains("query") || data.value("variables", Json()) != Json::object()
            || !authorization.is_object() || textOf(authorization.value("host", Json())) != expectedHost()) {
            sendError(connection, id, QStringLiteral("BadRequestException"),
                      QStringLiteral("devcloud: a start needs an id, its document with empty variables as JSON text, "
                                     "and the authorisation with the API's host."));
            return;
        }
        // Owners are compared, not tokens, so a start may carry a newer token than the connection
        // was opened with, provided it belongs to the same owner.
        if (lookup(textOf(authorization.value("Authorization", Json()))) != connection.owner) {
            sendError(connection, id, QStringLiteral("UnauthorizedException"),
                      QStringLiteral("You are not authorized to make this call."));
            return;
        }
        const QString document = textOf(data.at("query"));
        const auto named = operationOf(document);
        if (named) {
            handled << named->second;
        }
        const auto found = named ? operations.find(named->second) : operations.end();
        // Equality with the whole document covers its first word as well, so kindWord is not
        // needed here.
        if (found == operations.end() || found->second.kind != Kind::subscription || found->second.document != document) {
            sendError(connection, id, QStringLiteral("ValidationError"),
                      QStringLiteral("devcloud: no subscription answers the document %1").arg(document));
            return;
        }
        // Ids must be unique within one connection, because stop removes by id and each event
        // carries it. Another connection may use the same id.
        const bool taken = std::any_of(connection.subscriptions.begin(), connection.subscriptions.end(),
                                       [&](const Subscription &s) { return s.id == id; });
        if (taken) {
            sendError(connection, id, QStringLiteral("DuplicatedOperationError"), QStringLiteral("The id is in use."));
            return;
        }
        // Comes after all other checks, so only a start that would otherwise succeed uses up the
        // fault.
        if (auto fault = takeFault(found->second, {Fault::Kind::refuseSubscription})) {
            sendError(connection, id, fault->errorType, fault->message);
            return;
        }
        connection.subscriptions.push_back(Subscription{id, &found->second});
        send(connection, Json{{"type", "start_ack"}, {"id", toStd(id)}});
    }

    void publish(Model model, const QString &event, const Json &record)
    {
        const QString owner = textOf(record.value("owner", Json()));
        for (const auto &connection : connections) {
            // A connection that has not been initialised holds no owner and differs from any text,
            // so it receives nothing.
            if (connection->owner != owner) {
                continue;
            }
            for (const Subscription &subscription : connection->subscriptions) {
                const Operation &operation = *subscription.operation;
                // Two subscriptions to the same event on one connection each get a message of
                // their own, told apart by the id.
                if (operation.model != model || operation.event != event) {
                    continue;
                }
                Json selected = Json::object();
                // The event holds just the selected fields, with null for those the record lacks.
                // A transcript event, for instance, carries archived but not expiresAt.
                for (const QString &field : infoOf(model).subscriptionFields.split(u' ')) {
                    selected[toStd(field)] = record.value(toStd(field), Json());
                }
                Json payload{{"data", Json::object()}};
                payload["data"][toStd(operation.name)] = std::move(selected);
                send(*connection, Json{{"type", "data"}, {"id", toStd(subscription.id)}, {"payload", std::move(payload)}});
            }
        }
    }

    // The destructor still calls the server to replace the routes, so the server has to live
    // longer than this object.
    DevCloudServer &server;
    const std::map<QString, Operation> operations;
    OwnerLookup lookup;
    QHash<QString, QString> tokens;
    // Indexed by the numeric value of Model, like models().
    std::array<Table, 3> tables;
    QList<Fault> faults;
    std::vector<std::unique_ptr<Connection>> connections;
    std::chrono::milliseconds keepAliveInterval{60'000};
    // Only told to the client in the acknowledgement; this class does not close a connection when
    // the time is over.
    std::chrono::milliseconds connectionTimeout{300'000};
    // Names from HTTP requests and subscription starts in one sequence. Nothing here empties it.
    QStringList handled;
    int endlessTokens = 0;
    std::shared_ptr<DataFolder> folder;
};

GraphQLStandIn::GraphQLStandIn(DevCloudServer &server) : _d(std::make_unique<Private>(server))
{
    Private *d = _d.get();
    server.addRoute("POST", QStringLiteral("/graphql"), [d](const HttpRequest &request) { return d->handle(request); });
    DevCloudServer::WebSocketRoute route;
    route.subprotocols = {QStringLiteral("graphql-ws")};
    // The token it returns is dropped; what counts here is the HttpError that refuses the
    // handshake.
    route.check = [d](const HttpRequest &request) { d->checkUpgrade(request); };
    route.handler = [d](QWebSocket *socket, const HttpRequest &request) { d->accept(socket, request); };
    server.addWebSocketRoute(QStringLiteral("/graphql/realtime"), std::move(route));
}

GraphQLStandIn::~GraphQLStandIn()
{
    // The server may outlive the stand-in: its routes must not reach a freed one.
    Private *d = _d.get();
    // The sockets belong to the server and may stay open. Only our handlers are cut, since they
    // point into state that is about to be freed.
    for (const auto &connection : d->connections) {
        connection->unlink();
    }
    // Adding the same method and pattern replaces the earlier handler, and with it the pointer to
    // this object's state.
    d->server.addRoute("POST", QStringLiteral("/graphql"),
                       [](const HttpRequest &) { return HttpResponse::error(503, QStringLiteral("GraphQL is gone.")); });
    // Replaces the whole route, so the check that captured the same pointer goes too. A client
    // that still connects is accepted and closed at once.
    d->server.addWebSocketRoute(QStringLiteral("/graphql/realtime"), DevCloudServer::WebSocketHandler([](QWebSocket *socket) {
                                    socket->close();
                                }));
}

// Registering a token again gives it to the new owner for later requests. A websocket connection
// that is already initialised keeps the owner it was given.
void GraphQLStandIn::registerToken(const QString &token, const QString &owner)
{
    _d->tokens.insert(token, owner);
}

// The function must not be empty: requests call it without testing it, and an empty std::function
// throws when called.
void GraphQLStandIn::setOwnerLookup(OwnerLookup lookup)
{
    _d->lookup = std::move(lookup);
}

void GraphQLStandIn::keepIn(std::shared_ptr<DataFolder> folder)
{
    takeFrom(*_d, std::move(folder));
}

// Skips the checks of a create: the owner and fields are taken as given and an existing record is
// replaced. Subscribers hear nothing of it unless announce() is called as well.
void GraphQLStandIn::putRecord(Model model, const Json &record)
{
    _d->store(model, record);
}

std::optional<Json> GraphQLStandIn::record(Model model, const QString &key) const
{
    // The result is a copy of the record as stored, without the null members that answers to
    // clients add for missing fields.
    const auto &records = _d->table(model).records;
    const auto found = records.find(key);
    return found == records.end() ? std::nullopt : std::optional<Json>(found->second);
}

qsizetype GraphQLStandIn::recordCount(Model model) const
{
    return qsizetype(_d->table(model).records.size());
}

bool GraphQLStandIn::deleteRecord(Model model, const QString &key)
{
    auto &table = _d->table(model);
    const auto found = table.records.find(key);
    if (found == table.records.end()) {
        return false;
    }
    // Copied before erasing, because publish() still needs the record's owner and fields for the
    // event.
    const Json record = found->second;
    table.records.erase(found);
    // The key must leave the order as well, or the next document() would ask the map for a record
    // that is gone.
    table.order.removeAll(key);
    _d->keep();
    _d->publish(model, QStringLiteral("onDelete"), record);
    return true;
}

// Sends an event without touching the tables. The record's owner decides who receives it, and an
// event other than "onCreate", "onUpdate" or "onDelete" matches no subscription.
void GraphQLStandIn::announce(Model model, const QString &event, const Json &record)
{
    _d->publish(model, event, record);
}

void GraphQLStandIn::injectFault(Fault fault)
{
    // takeFault counts down only after it has chosen a fault, so one with times 0 would still take
    // effect once if it were queued.
    if (fault.times > 0) {
        _d->faults.append(std::move(fault));
    }
}

void GraphQLStandIn::clearFaults()
{
    _d->faults.clear();
}

void GraphQLStandIn::dropRealtimeConnections()
{
    // Taken out of the list first, so the state shows no connections by the time the sockets are
    // aborted.
    std::vector<std::unique_ptr<Private::Connection>> dropped = std::move(_d->connections);
    _d->connections.clear();
    for (const auto &connection : dropped) {
        // Without this, the disconnected signal caused by abort() would call forget() for an
        // object that is being dropped here.
        connection->unlink();
        if (connection->socket) {
            // Unlike close(), this ends the connection at once and discards data still waiting to
            // be sent.
            connection->socket->abort();
        }
    }
}

// Counts accepted sockets, including those that have not sent connection_init yet.
qsizetype GraphQLStandIn::realtimeConnections() const
{
    return qsizetype(_d->connections.size());
}

qsizetype GraphQLStandIn::activeSubscriptions() const
{
    qsizetype count = 0;
    for (const auto &connection : _d->connections) {
        count += qsizetype(connection->subscriptions.size());
    }
    return count;
}

void GraphQLStandIn::setKeepAlive(std::chrono::milliseconds interval, std::chrono::milliseconds connectionTimeout)
{
    // Both values are read at connection_init, so a connection that is already initialised keeps
    // the interval it started with.
    _d->keepAliveInterval = interval;
    _d->connectionTimeout = connectionTimeout;
}

QStringList GraphQLStandIn::operations() const
{
    return _d->handled;
}

} // namespace qv::devcloud
