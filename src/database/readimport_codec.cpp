// The bytes of kept meter readings: the compact form written now and the
// fixed form of earlier builds, read back exactly.
#include "database/readimport_codec.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace database {
namespace {

// The forms of the encoded bytes. Form 1 (every field at full width) is still
// read: files kept by an earlier build are resumed from it.
constexpr unsigned char kFixedEncoding = 1;
// Form 2: per reading a bit mask of the fields that differ from the reading
// before (a field equal to it takes no bytes), then those fields: whole
// numbers as variable-length integers, times as the change from the reading
// before, a double that holds a whole number as that number, texts as their
// length and bytes.
constexpr unsigned char kCompactEncoding = 2;

// Appends encoded values to a string it only refers to, so that string must outlive it. Reader has
// a method of the same name for each one here, and the two must change together.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Least significant byte first, taken by shifts, so the bytes do not depend on the byte order of
  // the machine.
  void U64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out_.append(b, 8);
  }
  // Seven bits a byte, lowest first, the high bit set on every byte but the last: 300 becomes AC
  // 02. Ten bytes are enough for 64 bits.
  void Var(uint64_t v) {
    char b[10];
    size_t n = 0;
    while (v >= 0x80) {
      b[n++] = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    b[n++] = static_cast<char>(v);
    out_.append(b, n);
  }
  // The sign moves to the lowest bit, so small negative numbers stay short: 0, -1, 1, -2 become 0,
  // 1, 2, 3. As plain unsigned numbers, negative ones would take ten bytes each.
  void SVar(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    Var((u << 1) ^ (v < 0 ? ~uint64_t{0} : 0));
  }
  void Str(const std::string& s) {
    Var(s.size());
    out_ += s;
  }
  // A whole number up to 2^53 (not -0) as that number, anything else as its bits.
  void F64(double v) {
    constexpr double kWhole = 9007199254740992.0;  // 2^53
    // NaN fails the first comparison and infinity the second, so the cast below is always in
    // range. -0 is kept out because an integer would lose its sign.
    if (v == std::trunc(v) && std::fabs(v) <= kWhole && !(v == 0 && std::signbit(v))) {
      const auto n = static_cast<int64_t>(v);
      const uint64_t zigzag = (static_cast<uint64_t>(n) << 1) ^ (n < 0 ? ~uint64_t{0} : 0);
      // 3.0 has zigzag 6 and is written as 12, one byte. The zigzag is at most 2^54, so this
      // second shift loses nothing.
      Var(zigzag << 1);  // the low bit clear: a whole number
      return;
    }
    // An odd head is never a whole number, so 1 marks the eight raw bytes that follow; 0.5 takes
    // nine bytes in all.
    Var(1);
    U64(std::bit_cast<uint64_t>(v));
  }
  // The change from the time before, modulo 2^64.
  void Time(core::TimePoint t, core::TimePoint before) {
    // Unsigned subtraction wraps where a signed one could overflow, and Reader::Time adds back the
    // same way, so even times far apart return exactly.
    SVar(static_cast<int64_t>(static_cast<uint64_t>(t.time_since_epoch().count()) -
                              static_cast<uint64_t>(before.time_since_epoch().count())));
  }

 private:
  std::string& out_;
};

// Reads values from bytes it only views. A failure sticks: ok_ is never set back to true, and a
// read that fails gives zero or an empty text, so a decoder can read a whole record and check ok()
// once at its end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }
  void Fail() { ok_ = false; }
  uint64_t U64() {
    if (in_.size() - pos_ < 8) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended and
      // set all the bits above it.
      v |= static_cast<uint64_t>(static_cast<unsigned char>(in_[pos_ + static_cast<size_t>(i)]))
           << (8 * i);
    }
    pos_ += 8;
    return v;
  }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  double Bits() { return std::bit_cast<double>(U64()); }
  std::string FixedStr() { return Take(U64()); }
  core::TimePoint FixedTime() { return core::TimePoint(core::TimePoint::duration(I64())); }

  // Fails when the input ends inside a number or when a tenth byte still announces another one;
  // the shift therefore never reaches 64.
  uint64_t Var() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == in_.size()) break;
      const auto b = static_cast<unsigned char>(in_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok_ = false;
    return 0;
  }
  int64_t SVar() {
    const uint64_t u = Var();
    return static_cast<int64_t>((u >> 1) ^ (u & 1 ? ~uint64_t{0} : 0));
  }
  std::string Str() { return Take(Var()); }
  double F64() {
    const uint64_t u = Var();
    if (u == 1) return Bits();
    // F64 in Writer produces no odd head but 1, so any other means malformed bytes.
    if ((u & 1) != 0) {
      ok_ = false;
      return 0;
    }
    const auto z = u >> 1;  // zigzag of the whole number
    return static_cast<double>(static_cast<int64_t>((z >> 1) ^ (z & 1 ? ~uint64_t{0} : 0)));
  }
  core::TimePoint Time(core::TimePoint before) {
    const auto d = static_cast<uint64_t>(SVar());
    return core::TimePoint(core::TimePoint::duration(
        static_cast<int64_t>(static_cast<uint64_t>(before.time_since_epoch().count()) + d)));
  }

 private:
  // The length comes from the input, so it is compared with what is left before anything is
  // copied; a corrupt length cannot cause a huge allocation. Subtracting does not wrap, as pos_
  // never passes the end.
  std::string Take(uint64_t n) {
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The fields of the compact form, one mask bit each, in their order.
enum Field : unsigned {
  // These positions are part of the kept bytes: moving or inserting a field would make files
  // already kept decode wrongly. A field added at the end must also move the bound on the mask in
  // DecodeCompact.
  kUniq,
  kPortal,
  kAccount,
  kLocID,
  kMeterName,
  kSerialNumber,
  kBillingTimestamp,
  kMultiplier,
  kReading,
  kUsage,
  kDeviceID,
  kDeviceIsSerial,  // no bytes: the device ID is the reading's serial number
  kSource,
  kStatus,
  kTimezoneIndex,
  kLastMod,
  kSumForwardActive,
  kSumReverseActive,
  kSumForwardReactive,
  kSumReverseReactive,
  kUsageDiff,
  kTOUBucket1Wh,
  kDemandPeakW,
  kEstimate,
  kXML,
  kMeterState,
};

// With == a change from 0.0 to -0.0 would be missed, and a NaN would count as changed from itself
// every time.
bool SameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// No mask and no count: the order of these statements is the format, and readings follow one
// another until the input ends.
void DecodeFixed(Reader& in, MeterReads& out) {
  while (in.ok() && !in.done()) {
    MeterRead r;
    r.Uniq = in.I64();
    r.Portal = in.FixedStr();
    r.Account = in.FixedStr();
    r.LocID = in.FixedStr();
    r.MeterName = in.FixedStr();
    r.SerialNumber = in.FixedStr();
    r.BillingTimestamp = in.FixedTime();
    r.Multiplier = in.Bits();
    r.Reading = in.Bits();
    r.Usage = in.Bits();
    r.DeviceID = in.FixedStr();
    r.Source = in.FixedStr();
    r.Status = in.FixedStr();
    r.TimezoneIndex = in.I64();
    r.LastMod = in.FixedTime();
    r.SumForwardActive = in.Bits();
    r.SumReverseActive = in.Bits();
    r.SumForwardReactive = in.Bits();
    r.SumReverseReactive = in.Bits();
    r.UsageDiff = in.I64();
    r.TOUBucket1Wh = in.I64();
    r.DemandPeakW = in.I64();
    r.Estimate = in.I64();
    // A full-width flag comes first, so a reading without XML differs from one whose XML is empty.
    if (in.U64() != 0) r.XML = in.FixedStr();
    r.MeterState = in.FixedStr();
    if (in.ok()) out.push_back(std::move(r));
  }
}

// Starts from a default MeterRead, as ReadsEncoder::Clear does. Fields equal to the defaults are
// not written for the first reading, so changing a default would change what kept bytes decode to.
void DecodeCompact(Reader& in, MeterReads& out) {
  MeterRead before;
  while (in.ok() && !in.done()) {
    const uint64_t mask = in.Var();
    if (mask >> (kMeterState + 1) != 0) {  // a bit of no field, wherever it stands
      in.Fail();
      break;
    }
    auto has = [mask](Field f) { return (mask >> f & 1) != 0; };
    MeterRead r = before;
    if (has(kUniq)) r.Uniq = in.SVar();
    if (has(kPortal)) r.Portal = in.Str();
    if (has(kAccount)) r.Account = in.Str();
    if (has(kLocID)) r.LocID = in.Str();
    if (has(kMeterName)) r.MeterName = in.Str();
    if (has(kSerialNumber)) r.SerialNumber = in.Str();
    if (has(kBillingTimestamp)) r.BillingTimestamp = in.Time(before.BillingTimestamp);
    if (has(kMultiplier)) r.Multiplier = in.F64();
    if (has(kReading)) r.Reading = in.F64();
    if (has(kUsage)) r.Usage = in.F64();
    if (has(kDeviceID)) r.DeviceID = in.Str();
    // Needs the serial number of this reading, so it must stay after that field is read or carried
    // over.
    if (has(kDeviceIsSerial)) r.DeviceID = r.SerialNumber;
    if (has(kSource)) r.Source = in.Str();
    if (has(kStatus)) r.Status = in.Str();
    if (has(kTimezoneIndex)) r.TimezoneIndex = in.SVar();
    if (has(kLastMod)) r.LastMod = in.Time(before.LastMod);
    if (has(kSumForwardActive)) r.SumForwardActive = in.F64();
    if (has(kSumReverseActive)) r.SumReverseActive = in.F64();
    if (has(kSumForwardReactive)) r.SumForwardReactive = in.F64();
    if (has(kSumReverseReactive)) r.SumReverseReactive = in.F64();
    if (has(kUsageDiff)) r.UsageDiff = in.SVar();
    if (has(kTOUBucket1Wh)) r.TOUBucket1Wh = in.SVar();
    if (has(kDemandPeakW)) r.DemandPeakW = in.SVar();
    if (has(kEstimate)) r.Estimate = in.SVar();
    if (has(kXML)) {
      // r began as a copy of the reading before, so its XML has to be dropped for the case where
      // this reading has none.
      r.XML.reset();
      if (in.Var() != 0) r.XML = in.Str();
    }
    if (has(kMeterState)) r.MeterState = in.Str();
    // A reading cut short is neither handed out nor used as the base of the next.
    if (!in.ok()) break;
    out.push_back(r);
    before = std::move(r);
  }
}

}  // namespace

ReadsEncoder::ReadsEncoder() { Clear(); }
ReadsEncoder::~ReadsEncoder() = default;

// The base reading is reset together with the bytes: a decoder starts each run of bytes from a
// default reading, so a base left over would make the first differences wrong.
void ReadsEncoder::Clear() {
  out_.clear();
  out_.push_back(static_cast<char>(kCompactEncoding));
  before_ = MeterRead{};
  count_ = 0;
}

// Clear also gives the moved-from string a known state, so the encoder can be used again at once.
// With no reading added, the result is the form byte alone, which decodes to no readings.
std::string ReadsEncoder::Take() {
  std::string bytes = std::move(out_);
  Clear();
  return bytes;
}

// The mask stands before the fields, so all comparisons are made first. The writes below must keep
// the order in which DecodeCompact reads.
void ReadsEncoder::Add(const MeterRead& r) {
  const MeterRead& b = before_;
  Writer w(out_);
  {
    uint64_t mask = 0;
    auto set = [&mask](Field f, bool differs) {
      if (differs) mask |= uint64_t{1} << f;
    };
    set(kUniq, r.Uniq != b.Uniq);
    set(kPortal, r.Portal != b.Portal);
    set(kAccount, r.Account != b.Account);
    set(kLocID, r.LocID != b.LocID);
    set(kMeterName, r.MeterName != b.MeterName);
    set(kSerialNumber, r.SerialNumber != b.SerialNumber);
    set(kBillingTimestamp, r.BillingTimestamp != b.BillingTimestamp);
    set(kMultiplier, !SameBits(r.Multiplier, b.Multiplier));
    set(kReading, !SameBits(r.Reading, b.Reading));
    set(kUsage, !SameBits(r.Usage, b.Usage));
    // At most one of the two bits is set. If serial number and device ID both change to B7, the
    // text is written once, as the serial number, and kDeviceIsSerial stands for the other.
    if (r.DeviceID != b.DeviceID)
      set(r.DeviceID == r.SerialNumber ? kDeviceIsSerial : kDeviceID, true);
    set(kSource, r.Source != b.Source);
    set(kStatus, r.Status != b.Status);
    set(kTimezoneIndex, r.TimezoneIndex != b.TimezoneIndex);
    set(kLastMod, r.LastMod != b.LastMod);
    set(kSumForwardActive, !SameBits(r.SumForwardActive, b.SumForwardActive));
    set(kSumReverseActive, !SameBits(r.SumReverseActive, b.SumReverseActive));
    set(kSumForwardReactive, !SameBits(r.SumForwardReactive, b.SumForwardReactive));
    set(kSumReverseReactive, !SameBits(r.SumReverseReactive, b.SumReverseReactive));
    set(kUsageDiff, r.UsageDiff != b.UsageDiff);
    set(kTOUBucket1Wh, r.TOUBucket1Wh != b.TOUBucket1Wh);
    set(kDemandPeakW, r.DemandPeakW != b.DemandPeakW);
    set(kEstimate, r.Estimate != b.Estimate);
    set(kXML, r.XML != b.XML);
    set(kMeterState, r.MeterState != b.MeterState);
    // If only the billing time and the reading changed, bits 6 and 8 give 320, two bytes; a
    // reading equal to the one before is a single zero byte.
    w.Var(mask);
    auto has = [mask](Field f) { return (mask >> f & 1) != 0; };
    if (has(kUniq)) w.SVar(r.Uniq);
    if (has(kPortal)) w.Str(r.Portal);
    if (has(kAccount)) w.Str(r.Account);
    if (has(kLocID)) w.Str(r.LocID);
    if (has(kMeterName)) w.Str(r.MeterName);
    if (has(kSerialNumber)) w.Str(r.SerialNumber);
    if (has(kBillingTimestamp)) w.Time(r.BillingTimestamp, b.BillingTimestamp);
    if (has(kMultiplier)) w.F64(r.Multiplier);
    if (has(kReading)) w.F64(r.Reading);
    if (has(kUsage)) w.F64(r.Usage);
    if (has(kDeviceID)) w.Str(r.DeviceID);
    if (has(kSource)) w.Str(r.Source);
    if (has(kStatus)) w.Str(r.Status);
    if (has(kTimezoneIndex)) w.SVar(r.TimezoneIndex);
    if (has(kLastMod)) w.Time(r.LastMod, b.LastMod);
    if (has(kSumForwardActive)) w.F64(r.SumForwardActive);
    if (has(kSumReverseActive)) w.F64(r.SumReverseActive);
    if (has(kSumForwardReactive)) w.F64(r.SumForwardReactive);
    if (has(kSumReverseReactive)) w.F64(r.SumReverseReactive);
    if (has(kUsageDiff)) w.SVar(r.UsageDiff);
    if (has(kTOUBucket1Wh)) w.SVar(r.TOUBucket1Wh);
    if (has(kDemandPeakW)) w.SVar(r.DemandPeakW);
    if (has(kEstimate)) w.SVar(r.Estimate);
    if (has(kXML)) {
      w.Var(r.XML ? 1 : 0);
      if (r.XML) w.Str(*r.XML);
    }
    if (has(kMeterState)) w.Str(r.MeterState);
  }
  // Only now, since b refers to before_ and the time differences above still needed the old
  // values.
  before_ = r;
  ++count_;
}

std::string EncodeReads(const MeterRead* first, size_t count) {
  ReadsEncoder enc;
  for (size_t i = 0; i < count; ++i) enc.Add(first[i]);
  return enc.Take();
}

// Readings are appended to out, which is not cleared first; on failure, those decoded before the
// malformed place remain in it.
core::Status DecodeReads(std::string_view bytes, MeterReads& out) {
  const core::Error malformed("malformed kept meter reads");
  if (bytes.empty()) return core::Fail(malformed);
  const auto form = static_cast<unsigned char>(bytes[0]);
  if (form != kFixedEncoding && form != kCompactEncoding) return core::Fail(malformed);
  Reader in(bytes.substr(1));
  if (form == kFixedEncoding) {
    DecodeFixed(in, out);
  } else {
    DecodeCompact(in, out);
  }
  if (!in.ok() || !in.done()) return core::Fail(malformed);
  return {};
}

}  // namespace database
