#pragma once

#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/common/models/report_template.h"
#include "packages/common/services_graphql/entity_graphql_service.h"
#include "runtime/async/clock.h"
#include "runtime/async/stream.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <QList>

#include <chrono>
#include <memory>
#include <optional>

namespace qv {

// The signed-in user's report templates, kept live: a full load at start, the back end's
// create, update and delete events, and a full load every 15 s while one of them is still
// being generated. Publishes the non-archived templates, newest creation first (those
// without a creation time last), on a stream that hands every new listener the latest
// list at once (none before the first load).
class ReportTemplateRepository {
public:
    using Templates = std::optional<QList<ReportTemplate>>;

    static constexpr std::chrono::seconds kGeneratingRefreshPeriod{15};
    // A template announced by an event survives a full load that lacks it for this long
    // after its creation: the owner index may not list it yet.
    static constexpr std::chrono::seconds kPendingWindow{600};

    // Subscribes to the events and starts the first load; never throws. Failures it
    // swallows (also a refused subscription) go to `errors` (crash reporting).
    ReportTemplateRepository(EntityGraphQLService<ReportTemplateEntity> records, CurrentUserIdProvider currentUserId,
                             Clock &clock, std::weak_ptr<ErrorReporter> errors);
    ~ReportTemplateRepository();

    ReportTemplateRepository(const ReportTemplateRepository &) = delete;
    ReportTemplateRepository &operator=(const ReportTemplateRepository &) = delete;

    // A full load: publishes and returns the list; a failure reaches the caller and
    // changes nothing.
    QCoro::Task<QList<ReportTemplate>> getTemplates();

    // A new single-listener stream: the latest value first, then every publication.
    Stream<Templates> customTemplatesStream() const;
    const Templates &customTemplates() const;
    // True while the 15 s refresh runs.
    bool isRefreshingGenerating() const;

    // Stops events and the refresh; nothing is published afterwards. Twice does nothing.
    void dispose();

    struct Impl;

private:
    std::shared_ptr<Impl> _impl;
};

} // namespace qv
