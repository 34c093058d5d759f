// Charges and upkeep of a tariff: editing a fixed or kVA charge, the
// portal-wide fuel charge, removing an empty tariff and moving meters between
// tariffs. The rows each change judges are read inside its transaction and
// locked, so no change writes over another made meanwhile.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "access/access.h"
#include "clog/clog.h"
#include "core/json_writer.h"
#include "database/database.h"
#include "systemusers/user.h"
#include "tariff/change.h"
#include "tariff/tariff.h"

namespace tariff {
namespace {

// Compared as a whole string against a charge's stored portal, so it is a marker value here and
// not a pattern that is matched.
constexpr std::string_view kEveryPortal = "*";

// Builds the text of one difference as item, colon, stored value, arrow, requested value. The
// views are copied into a new string, so the result outlives the temporaries that callers pass in,
// such as a formatted number.
std::string Change(std::string_view item, std::string_view stored, std::string_view requested) {
  return std::string(item) + ": " + std::string(stored) + std::string(kArrow) +
         std::string(requested);
}

// A charge of every portal changes every portal's prices: the built-in
// caller's to edit alone.
core::Status mayEditCharge(const core::Context& ctx, std::string_view stored_portal) {
  // Judged by the portal on the stored row, not the one in the request, so a caller cannot choose
  // which rule applies by what it sends. For a charge of a single portal the first test already
  // settles it and the user is not looked up.
  if (stored_portal != kEveryPortal || access_rules::IsSystem(systemusers::Get(ctx))) return {};
  clog::From(ctx).Error("charge of every portal may only be changed by the system user");
  return core::Fail(core::ErrorKind::kPermission, "not authorized");
}

// Lists the differences between the stored charge and the request, one text for each changed
// member. The result has two uses in editCharge: an empty list means nothing is written, and a
// filled one becomes the audit note. A member that is not compared here therefore cannot cause a
// write on its own.
std::vector<std::string> fixedChanges(const database::TariffFixed& stored,
                                      const database::TariffFixed& req) {
  std::vector<std::string> out;
  if (stored.Desc != req.Desc) out.push_back(Change("description", stored.Desc, req.Desc));
  // The raw amounts are compared and only then formatted, so a difference counts even if both
  // sides should print alike.
  if (stored.Amount != req.Amount) {
    out.push_back(Change("amount", SixDecimals(stored.Amount), SixDecimals(req.Amount)));
  }
  if (stored.Comment != req.Comment) out.push_back(Change("comment", stored.Comment, req.Comment));
  if (stored.Taxable != req.Taxable) {
    out.push_back(
        Change("taxable", stored.Taxable ? "true" : "false", req.Taxable ? "true" : "false"));
  }
  return out;
}

// The kVA counterpart of fixedChanges, with the same contract: an empty result stops the edit
// before the write. A member added to the charge must be compared here too, or an edit of that
// member alone is dropped without a note.
std::vector<std::string> kvaChanges(const database::KVAFixed& stored,
                                    const database::KVAFixed& req) {
  std::vector<std::string> out;
  if (stored.Voltage != req.Voltage) {
    out.push_back(Change("voltage", std::to_string(stored.Voltage), std::to_string(req.Voltage)));
  }
  if (stored.Phases != req.Phases) {
    out.push_back(Change("phases", std::to_string(stored.Phases), std::to_string(req.Phases)));
  }
  if (stored.STSPowerMax != req.STSPowerMax) {
    out.push_back(
        Change("STS max power", SixDecimals(stored.STSPowerMax), SixDecimals(req.STSPowerMax)));
  }
  if (stored.KVADemandRating != req.KVADemandRating) {
    out.push_back(Change("KVA demand rating", SixDecimals(stored.KVADemandRating),
                         SixDecimals(req.KVADemandRating)));
  }
  if (stored.CurrentPerPhase != req.CurrentPerPhase) {
    out.push_back(Change("current per phase", SixDecimals(stored.CurrentPerPhase),
                         SixDecimals(req.CurrentPerPhase)));
  }
  // The loop runs over the stored levies and reads the request at the same index, so the request
  // must hold at least as many entries as the stored charge.
  for (size_t i = 0; i < stored.Levy.size(); ++i) {
    // Labels count from one: index 0 gives "levy 1", so a changed description is noted as "levy 1
    // description" and a changed amount as "levy 1: amount".
    const std::string levy = "levy " + std::to_string(i + 1);
    if (stored.Levy[i].Desc != req.Levy[i].Desc) {
      out.push_back(Change(levy + " description", stored.Levy[i].Desc, req.Levy[i].Desc));
    }
    if (stored.Levy[i].Amount != req.Levy[i].Amount) {
      out.push_back(Change(levy + ": amount", SixDecimals(stored.Levy[i].Amount),
                           SixDecimals(req.Levy[i].Amount)));
    }
  }
  return out;
}

// The texts of one kind of charge edit.
struct ChargeTexts {
  // The members are views of text owned elsewhere; the tables below point them at string literals,
  // which live as long as the program. Those tables fill the struct by position, and since the
  // members share one type, two swapped texts would still compile.
  std::string_view start;          // info line
  std::string_view start_key;      // its field
  std::string_view read_fail;      // the charges cannot be read
  std::string_view missing;        // log line when the id is not among them
  std::string_view missing_error;  // and the error
  // A failed write uses two texts: this one is logged next to the database error, and the next is
  // wrapped around the error that goes back to the caller.
  std::string_view write_fail_log;
  std::string_view write_fail_wrap;
  std::string_view begin_wrap;
  std::string_view note;  // "<tariff><note><changes>"
};

// One edit of a charge: the stored charge with the request's id is read and
// locked, compared, and written with a note when anything differs.
template <class Charge, class Read, class Changes, class Write>
core::Result<Charge> editCharge(const core::Context& ctx, db::Pool& pool, const Charge& req,
                                const ChargeTexts& texts, Read read, Changes changes, Write write) {
  // The kind of charge is fixed by the three callables. Read takes the transaction and the tariff
  // and gives a list of charges, changes compares stored with requested, and write stores the
  // request. The flow, the permission check and the note are shared, so a rule added here holds
  // for fixed and kVA charges alike.
  const auto& log = clog::From(ctx);
  log.Info(texts.start, {clog::Raw(texts.start_key, req.LogObject())});
  // Looked up on the pool before the transaction opens, so an unknown tariff ends the call without
  // starting one. The tariff found here selects the charges to read and supplies the name used in
  // the note.
  auto t = database::GetTariff(pool, req.Portal, req.Tariff);
  if (!t) {
    log.Error("failed to get tariff information", {clog::Err(t.error())});
    return core::Fail(t.error());
  }
  // Each failure inside the lambda leaves as its returned status, and an ok status lets the
  // transaction commit. The order matters: read and lock, find, authorize, compare, write, note.
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto list = read(tx, *t);
    if (!list) {
      log.Error(texts.read_fail, {clog::Err(list.error())});
      return core::Fail(list.error());
    }
    // The id is searched only among the charges read for this tariff. An id that is not in that
    // list ends as kNoRows and never reaches the write.
    auto stored = std::find_if(list->begin(), list->end(),
                               [&](const Charge& c) { return c.Uniq == req.Uniq; });
    if (stored == list->end()) {
      log.Error(texts.missing);
      return core::Fail(core::ErrorKind::kNoRows, std::string(texts.missing_error));
    }
    // Needs the stored row, so it can only run after the search. It comes before the comparison,
    // so a caller without the right is refused even when the request would change nothing.
    if (auto st = mayEditCharge(ctx, stored->Portal); !st) return st;
    const auto diff = changes(*stored, req);
    // An unchanged request succeeds without a write and without a note, which keeps the audit
    // trail free of empty entries.
    if (diff.empty()) return {};
    // The write receives the request as it came, not the stored charge with the differences merged
    // in. The request must therefore be a complete charge and not just the edited members.
    if (auto st = write(tx, req); !st) {
      log.Error(texts.write_fail_log, {clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), texts.write_fail_wrap));
    }
    // The note is the last step of the same transaction and its status is the result of the
    // lambda, so a note that cannot be recorded fails the edit as well.
    return RecordNote(ctx, tx,
                      TariffNote(ctx, req.Portal, CallerLogin(ctx), t->Tariff, t->Tariff,
                                 t->Tariff + std::string(texts.note) + Join(diff)));
  });
  if (!done) {
    return core::Fail(TxError(log, done.error(),
                              {"failed to start new DataBase transaction", texts.begin_wrap,
                               "failed committing the transaction", ""}));
  }
  // The caller gets its own request back, not a row read again after the write. The same happens
  // when nothing differed.
  return req;
}

}  // namespace

// Compares by Uniq alone and gives false for an empty list.
bool fixedChargeExists(const database::FixedCharges& list, int64_t id) {
  return std::any_of(list.begin(), list.end(), [id](const auto& c) { return c.Uniq == id; });
}

bool kvaFixedChargeExists(const database::KVAFixedCharges& list, int64_t id) {
  return std::any_of(list.begin(), list.end(), [id](const auto& c) { return c.Uniq == id; });
}

core::Result<database::TariffFixed> UpdateFixedCharge(const core::Context& ctx, db::Pool& pool,
                                                      const database::TariffFixed& req) {
  // Filled in the order of the members of ChargeTexts. The note text begins with a space because
  // it is joined straight onto the tariff name, and ends with a colon and a space because the list
  // of changes follows.
  static constexpr ChargeTexts kTexts{
      "updating fixed charge for tariff",
      "fixed_charge",
      "failed to get current fixed charges for tariff",
      "fixed charge does not exists",
      "fixed charge does not exist",
      "failed to update the fixed charge for the tariff",
      "failed to update the fixed charge for the tariff",
      "failed updating tariff fixed charge",
      " updated monthly fixed charge: ",
  };
  // The charge type is deduced from the request, so the reader passed here must yield a list of
  // that same type.
  return editCharge(ctx, pool, req, kTexts, database::GetFixedChargeForUpdate, fixedChanges,
                    [](db::Tx& tx, const database::TariffFixed& f) {
                      return database::UpdateFixedChargeForTariff(tx, f);
                    });
}

core::Result<database::KVAFixed> UpdateKVAFixed(const core::Context& ctx, db::Pool& pool,
                                                const database::KVAFixed& req) {
  // The same positional order as in UpdateFixedCharge. Only the texts, the reader, the comparison
  // and the writer differ between the two edits.
  static constexpr ChargeTexts kTexts{
      "updating kva fixed charge for tariff",
      "kva_fixed",
      "failed to get current KVA Fixed charges for tariff",
      "kVa fixed charge does not exist",
      "kVa fixed charge does not exist",
      "failed to update tariff KVA fixed charge",
      "failed updating tariff KVA fixed charge",
      "failed updating tariff KVA fixed charge",
      " updated KVA monthly fixed charge: ",
  };
  return editCharge(ctx, pool, req, kTexts, database::GetKVAFixedForUpdate, kvaChanges,
                    [](db::Tx& tx, const database::KVAFixed& k) {
                      return database::UpdateKvaFixedCharge(tx, k);
                    });
}

// Gives the adjustment as one JSON object, which UpdateFuelChargeForAllTariffs places in its log
// line as a raw field.
std::string FuelChargeAdj::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("portal", Portal).Field("tariff", Tariff).Field("adj", Adj).EndObject();
  return w.Take();
}

core::Result<database::RatePlan> AllTariffFuelChargeAvg(const core::Context& ctx, db::Database& h,
                                                        std::string_view portal) {
  const auto& log = clog::From(ctx);
  log.Info("fetching average fuel charge for all current tariffs",
           {clog::StrCut("portal", portal)});
  // The averaged plan is passed on as it was read; only a failure is touched, being logged with
  // the portal and wrapped for the caller.
  auto avg = database::AllTariffFuelChargeAvg(h, portal);
  if (!avg) {
    log.Error("failed to get average fuel charge",
              {clog::StrCut("portal", portal), clog::Err(avg.error())});
    return core::Fail(core::Wrap(avg.error(), "failed to get fuel charge average"));
  }
  return avg;
}

core::Status UpdateFuelChargeForAllTariffs(const core::Context& ctx, db::Database& h,
                                           const FuelChargeAdj& adj, std::string_view adj_type) {
  clog::From(ctx).Info(
      "updating fuel charges for all tariffs",
      {clog::Raw("fuel_charge", adj.LogObject()), clog::StrCut("adj_type", adj_type)});
  // The last argument tells the two modes apart: false for "adjprice" and true for "setprice",
  // with the same number from Adj in both. The words are matched exactly, including case. The
  // change is made by portal, and the Tariff member of the adjustment is used for the log line
  // only.
  if (adj_type == "adjprice") return database::ChangeFuelCharge(h, adj.Portal, adj.Adj, false);
  if (adj_type == "setprice") return database::ChangeFuelCharge(h, adj.Portal, adj.Adj, true);
  return {};
}

core::Status DeleteEmptyTariff(const core::Context& ctx, db::Pool& pool, const Tariff& form) {
  const auto& log = clog::From(ctx);
  core::JsonWriter form_log = core::JsonWriter::ForLog();
  form_log.BeginObject()
      .Field("portal", form.Portal)
      .Field("muni", form.Muni)
      .Field("search_for", form.SearchFor)
      .EndObject();
  log.Info("attempting to delete empty tariff", {clog::Raw("tariff", form_log.Take())});
  // Shared by the lookup before the transaction and the locked one inside it, so both log and wrap
  // a missing tariff in the same way. SearchFor carries the name of the tariff to delete.
  auto lookupFailed = [&](const core::Error& err) {
    log.Error("failed to get the requested tariff",
              {clog::StrCut("portal", form.Portal), clog::StrCut("tariff", form.SearchFor),
               clog::Err(err)});
    return core::Wrap(err, "failed deleting tariff");
  };
  // A first check on the pool, so a wrong name fails before a transaction is opened. Its result is
  // dropped, because the row may change before the lock is taken.
  if (auto t = database::GetTariff(pool, form.Portal, form.SearchFor); !t) {
    return core::Fail(lookupFailed(t.error()));
  }
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    // Read again under lock, and this row is the one that is counted against and deleted. The
    // first lookup does not replace it: the tariff may have been removed in between, which then
    // ends here as a failed lookup.
    auto t = database::GetTariffForUpdate(tx, form.Portal, form.SearchFor);
    if (!t) return core::Fail(lookupFailed(t.error()));
    // Counted after the tariff is locked and before the delete, in the same transaction. A count
    // taken earlier could be out of date by the time the row is removed.
    auto count = database::CountMetersOnTariffForUpdate(tx, *t);
    if (!count) {
      log.Error("failed getting count of meters on tariff",
                {clog::Raw("tariff", TariffLog(*t)), clog::Err(count.error())});
      return core::Fail(core::Wrap(count.error(), "failed deleting tariff"));
    }
    // One meter is enough to refuse. With a count of 3 the caller gets a kConflict error ending in
    // "found 3 meter(s) on tariff", and the tariff stays.
    if (*count >= 1) {
      log.Error("asked to delete non-empty tariff", {clog::Raw("tariff", TariffLog(*t))});
      return core::Fail(core::ErrorKind::kConflict, "cannot delete requested tariff, found " +
                                                        std::to_string(*count) +
                                                        " meter(s) on tariff");
    }
    if (auto st = database::DeleteTariff(tx, *t); !st) {
      log.Error("failed deleting tariff",
                {clog::Raw("tariff", TariffLog(*t)), clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "failed deleting tariff"));
    }
    return {};
  });
  if (!done) {
    return core::Fail(TxError(log, done.error(),
                              {"could not start new DB transaction", "failed deleting tariff",
                               "failed committing on the transaction", "failed deleting tariff"}));
  }
  return {};
}

core::Result<int64_t> MoveMetersToTariff(const core::Context& ctx, db::Pool& pool,
                                         std::string_view portal, std::string_view old_name,
                                         std::string_view new_name) {
  const auto& log = clog::From(ctx);
  log.Info("moving meters from current tariff to new tariff",
           {clog::StrCut("portal", portal), clog::StrCut("old_tariff", old_name),
            clog::StrCut("new_tariff", new_name)});
  // Takes the reader as a parameter because the same lookup runs twice for each tariff, first on
  // the pool and then locked in the transaction. The failure text goes to the log, while the error
  // returned names the tariff.
  auto lookup = [&](auto&& read, std::string_view name,
                    std::string_view failure) -> core::Result<database::Tariff> {
    auto t = read(name);
    if (!t) {
      log.Error(failure, {clog::StrCut("tariff", name), clog::Err(t.error())});
      return core::Fail(core::Wrap(t.error(), "failed to lookup tariff " + std::string(name)));
    }
    return t;
  };
  // These two reads supply the rows used for the rest of the move. They also stop a move from or
  // to an unknown tariff before a transaction is opened.
  auto onPool = [&](std::string_view name) { return database::GetTariff(pool, portal, name); };
  auto from = lookup(onPool, old_name, "failed to lookup current tariff");
  if (!from) return core::Fail(from.error());
  auto to = lookup(onPool, new_name, "failed to lookup new tariff");
  if (!to) return core::Fail(to.error());

  int64_t moved = 0;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    // Both tariffs locked (in name order, as every move takes them), so
    // neither is removed while its meters move.
    auto locked = [&](std::string_view name) {
      return database::GetTariffForUpdate(tx, portal, name);
    };
    // With old "B" and new "A" the locks are taken on "A" and then "B". A move the other way, from
    // "A" to "B", takes them in the same order, so the two wait for each other in turn and do not
    // deadlock on the tariffs.
    const bool old_first = old_name <= new_name;
    for (std::string_view name :
         {old_first ? old_name : new_name, old_first ? new_name : old_name}) {
      // The row read here is not kept; the call is made for its lock and to confirm that the
      // tariff still exists. The log text is chosen by name because either tariff can come first.
      auto t = lookup(
          locked, name,
          name == old_name ? "failed to lookup current tariff" : "failed to lookup new tariff");
      if (!t) return core::Fail(t.error());
    }
    // Read only after both tariffs are locked, so the list is judged while neither tariff can be
    // removed.
    auto meters = database::MetersOnTariffForUpdate(tx, *from);
    if (!meters) {
      log.Error("failed to get meters on tariff",
                {clog::StrCut("tariff", from->Tariff), clog::Err(meters.error())});
      return core::Fail(
          core::Wrap(meters.error(), "failed to get list of meters on tariff " + from->Tariff));
    }
    // Every meter of the tariff: their count and the first of them.
    log.LogLazy(clog::Level::kDebug, "meters on tariff to move", [&] {
      const auto& list = *meters;
      return std::vector<clog::Field>{
          clog::Raw("tariff", TariffLog(*from)), clog::Count("meters_count", list.size()),
          clog::Raw("meters", clog::JsonHead(list.size(), clog::kListHead, [&list](size_t i) {
                      core::JsonWriter w = core::JsonWriter::ForLog();
                      w.BeginObject()
                          .Field("uniq", list[i].Uniq)
                          .Field("portal", list[i].Portal)
                          .Field("locid", list[i].LocID)
                          .Field("account", list[i].Account)
                          .Field("serialnumber", list[i].SerialNumber)
                          .EndObject();
                      return w.Take();
                    }))};
    });
    // A failure at any meter returns from the lambda, so the meters already handled are not kept
    // either: the tariff's meters move together or not at all. An empty list passes through and
    // gives a count of 0.
    for (const auto& m : *meters) {
      if (auto st = database::SetMeterTariff(tx, m.Uniq, to->Tariff); !st) {
        log.Error("failed to update meter tariff", {clog::Err(st.error())});
        return core::Fail(core::Wrap(st.error(), "failed to update meter tariff"));
      }
      // A meter at no location (an empty locid counts as none) moves alone.
      if (m.LocID != "unassigned" && !m.LocID.empty()) {
        // The location carries a tariff of its own and has to follow its meter. It is looked up by
        // the meter's portal and locid, and a location that cannot be read fails the whole move.
        // Two meters sharing a locid lead to two updates with the same value.
        auto loc = database::LocationForTariffForUpdate(tx, m.Portal, m.LocID);
        if (!loc) {
          log.Error("failed to lookup location information", {clog::Err(loc.error())});
          return core::Fail(core::Wrap(loc.error(), "failed to lookup location information"));
        }
        if (auto st = database::SetLocationTariff(tx, *loc, to->Tariff); !st) {
          log.Error("failed to update location tariff", {clog::Err(st.error())});
          return core::Fail(core::Wrap(st.error(), "failed to update location tariff"));
        }
      }
      // One note for each meter, under its account, location and serial number, so the change can
      // be traced from the meter and not just from the tariff.
      auto st = RecordNote(
          ctx, tx,
          TariffNote(ctx, from->Portal, m.Account, m.LocID, m.SerialNumber,
                     "tariff updated " + from->Tariff + std::string(kArrow) + to->Tariff));
      if (!st) return st;
    }
    // Set once every meter has been handled. The value is returned only after the transaction has
    // succeeded, so a failed move never reports a count.
    moved = static_cast<int64_t>(meters->size());
    return {};
  });
  if (!done) {
    return core::Fail(TxError(
        log, done.error(),
        {"could not start new DB transaction", "", "failed committing on the transaction", ""}));
  }
  return moved;
}

}  // namespace tariff
