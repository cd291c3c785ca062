/*
 * Builds and evaluates the tree of a filter expression. The make functions at the end create nodes
 * and link their operands; afterwards Eval computes a node's value for one record and Test reduces
 * it to a bool, both without changing the tree. An absent field travels upwards as a pValue whose
 * value pointer is null, and each operator decides what that means. Truth is recognised by
 * identity: comparison results are references, and only the shared TRUE object counts as true.
 * Sets made of constants alone are assembled while the tree is built, others anew on each
 * evaluation.
 */
#include "ast.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace BroLogFilter::AST {

// A set value made by a bracketed list. Its elements belong to others (the
// tree's constants, the caller's record, or nested lists kept in `keep`).
struct SetHolder {
  // The set as the rest of the code sees it; its size and vals mirror elements and are refreshed
  // by add.
  Value value{zeek::TYPE_TABLE, true};
  std::vector<const Value*> elements;
  std::vector<pValue> keep;

  void add(pValue item) {
    // The raw pointer is taken before item is moved into keep, which holds on to the owner so that
    // the pointer stays good. An absent field is stored as a null element and counts towards the
    // size.
    elements.push_back(item.value);
    if (item.owner) keep.push_back(std::move(item));
    // Size and pointer are set after each push_back, since growing the vector may move its storage
    // and leave the old vals dangling.
    value.val.set_val.size = static_cast<int64_t>(elements.size());
    value.val.set_val.vals = const_cast<Value**>(elements.data());
  }
};

// The value an operand has on every record, when it has one.
bool constantValueOf(const Operand& op, pValue* out) {
  if (auto* c = dynamic_cast<const ConstantOperand*>(&op)) {
    *out = c->value;
    return true;
  }
  // Holds only while all items are constant, because AddItem drops constant_ otherwise. The
  // shared_ptr made below points at the value inside the holder but shares ownership of the whole
  // holder, so a nested set keeps its elements alive.
  if (auto* s = dynamic_cast<const SetOperand*>(&op); s && s->constant_) {
    *out = pValue(std::shared_ptr<const Value>(s->constant_, &s->constant_->value));
    return true;
  }
  return false;
}

std::string Operator::Serialize() const {
  std::string s = "{" + name;
  for (const auto& op : operands) s += ", " + op->Serialize();
  return s + "}";
}

// Replaces earlier operands and restarts the height at 1. Both growOver calls come before the
// moves, which leave left and right null.
void BinaryOperator::setOperands(pNode left, pNode right) {
  operands.clear();
  height_ = 1;
  growOver(*left);
  growOver(*right);
  operands.push_back(std::move(left));
  operands.push_back(std::move(right));
}

void UnaryOperator::setOperand(pNode operand) {
  operands.clear();
  height_ = 1;
  growOver(*operand);
  operands.push_back(std::move(operand));
}

namespace RelationalOperator {
// Generates result, Eval and Test for one comparison. A missing operand gives FALSE for all six,
// so on an absent field NE is as false as EQ, while Not around EQ is true. Test compares
// addresses, so the operators have to return a reference to the shared result objects, not to a
// local.
#define LOGSIEVE_RELATIONAL_EVAL(Class, op)                                                    \
  const pValue& Class::result(const Fields& ctx, Values values) const {                        \
    pValue l = left().Eval(ctx, values);                                                       \
    pValue r = right().Eval(ctx, values);                                                      \
    if (l.value == nullptr || r.value == nullptr) return FALSE;                                \
    return l op r;                                                                             \
  }                                                                                            \
  pValue Class::Eval(const Fields& ctx, Values values) const { return result(ctx, values); }  \
  bool Class::Test(const Fields& ctx, Values values) const { return &result(ctx, values) == &TRUE; }
LOGSIEVE_RELATIONAL_EVAL(EQ, ==)
LOGSIEVE_RELATIONAL_EVAL(NE, !=)
LOGSIEVE_RELATIONAL_EVAL(LT, <)
LOGSIEVE_RELATIONAL_EVAL(LE, <=)
LOGSIEVE_RELATIONAL_EVAL(GT, >)
LOGSIEVE_RELATIONAL_EVAL(GE, >=)
#undef LOGSIEVE_RELATIONAL_EVAL
}  // namespace RelationalOperator

namespace LogicalOperator {
void Chain::append(pNode term) {
  growOver(*term);
  operands.push_back(std::move(term));
}

// Writes the flat chain as nested pairs: operands a, b, c under name N give "{N, {N, a, b}, c}".
// It needs at least one operand.
std::string Chain::Serialize() const {
  std::string s;
  for (size_t i = 1; i < operands.size(); ++i) s += "{" + name + ", ";
  s += operands[0]->Serialize();
  for (size_t i = 1; i < operands.size(); ++i) s += ", " + operands[i]->Serialize() + "}";
  return s;
}

// Terms run in the order they were appended and stop at the first false one, so later terms are
// not evaluated.
bool And::Test(const Fields& ctx, Values values) const {
  for (const auto& term : operands)
    if (!term->Test(ctx, values)) return false;
  return true;
}
pValue And::Eval(const Fields& ctx, Values values) const { return Test(ctx, values) ? TRUE : FALSE; }

bool Or::Test(const Fields& ctx, Values values) const {
  for (const auto& term : operands)
    if (term->Test(ctx, values)) return true;
  return false;
}
pValue Or::Eval(const Fields& ctx, Values values) const { return Test(ctx, values) ? TRUE : FALSE; }

// Works on the operand's Test, so whatever is not plainly true, such as a comparison with an
// absent field, becomes true here.
bool Not::Test(const Fields& ctx, Values values) const { return !operand().Test(ctx, values); }
pValue Not::Eval(const Fields& ctx, Values values) const { return Test(ctx, values) ? TRUE : FALSE; }
}  // namespace LogicalOperator

// Looks for the left operand in the right one. Sets and vectors are tried first, so a string on
// the left is searched among the elements; only then come substring and address in subnet. Other
// pairings give ERROR, which Test reports as false.
const pValue& SearchOperator::result(const Fields& ctx, Values values) const {
  pValue l = left().Eval(ctx, values);
  pValue r = right().Eval(ctx, values);
  if (l.value == nullptr || r.value == nullptr) return ERROR;
  if (r.isSet() || r.isVector()) return l.SearchIn(r);
  if (l.isString() && r.isString()) return l.SubStringOf(r);
  if (l.isAddress() && r.isSubnet()) return l.InSubnet(r);
  return ERROR;
}
pValue SearchOperator::Eval(const Fields& ctx, Values values) const { return result(ctx, values); }
bool SearchOperator::Test(const Fields& ctx, Values values) const { return &result(ctx, values) == &TRUE; }

// The regular expression may stand on either side; the call is turned round so that it is always
// the one doing the matching.
const pValue& MatchOperator::result(const Fields& ctx, Values values) const {
  pValue l = left().Eval(ctx, values);
  pValue r = right().Eval(ctx, values);
  if (l.value == nullptr || r.value == nullptr) return ERROR;
  if (l.isRegex() && r.isString()) return l.Matches(r);
  if (r.isRegex() && l.isString()) return r.Matches(l);
  return ERROR;
}
pValue MatchOperator::Eval(const Fields& ctx, Values values) const { return result(ctx, values); }
bool MatchOperator::Test(const Fields& ctx, Values values) const { return &result(ctx, values) == &TRUE; }

// The one operator for which a missing value is an answer. A name the record does not describe
// also evaluates to null, so it counts as null like an unset field.
bool IsNullOperator::Test(const Fields& ctx, Values values) const {
  return operand().Eval(ctx, values).value == nullptr;
}
pValue IsNullOperator::Eval(const Fields& ctx, Values values) const { return Test(ctx, values) ? TRUE : FALSE; }

pValue ConstantOperand::Eval(const Fields&, Values) const {
  // The tree outlives every evaluation of it; borrowing keeps matching
  // threads off the shared reference counts.
  return value.borrow();
}

std::string ConstantOperand::Serialize() const {
  std::ostringstream os;
  os << "'" << value << "'";
  return os.str();
}

namespace {
// The tails compared here are short; a call to strcmp costs more than the loop.
bool sameText(const char* a, const char* b) {
  // Stops at the first difference or at the end of a, so the final comparison is true only if both
  // ended together: "ab" against "abc" compares NUL with 'c'.
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
}  // namespace

// Packs the first eight bytes of a name, padded with zeros, into an integer that is good only for
// equality tests. "uid" fits whole, but "id.orig_h" and "id.orig_p" share the key of "id.orig_",
// so longer names need their tails compared too.
uint64_t nameKey(const char* name) {
  char bytes[8] = {};
  for (size_t i = 0; i < sizeof bytes && name[i] != '\0'; ++i) bytes[i] = name[i];
  uint64_t key;
  std::memcpy(&key, bytes, sizeof key);
  return key;
}

// The base class is built before f is moved into field. isLog_ and key_ then read field, not the
// emptied f, which requires field to be declared ahead of them in the class.
IdentifierOperand::IdentifierOperand(std::string f)
    : DynamicOperand("#" + f), field(std::move(f)), isLog_(field == "$log"), key_(nameKey(field.c_str())) {}

pValue IdentifierOperand::Eval(const Fields& ctx, Values values) const {
  if (isLog_) return ctx.log;
  // The log name above needs no values, so it is answered before this check.
  if (values == nullptr) return {};
  int found = -1;
  // With keys present, names are compared as integers; they have to be nameKey of each field name,
  // in field order. Without them each name is compared as text.
  if (const uint64_t* keys = ctx.keys) {
    // Equal keys of names shorter than eight bytes hold the whole names.
    const bool longName = field.size() >= 8;
    const uint64_t key = key_;
    int i = 0;
    // Skips four fields at once when none of their keys match, and otherwise advances singly. The
    // bound is tested before the keys are read, so with six fields the first four go as a block
    // and the last two one by one.
    while (i < ctx.count) {
      // Four keys per branch: the scan runs for every identifier of every
      // record, and most keys differ.
      if (i + 4 <= ctx.count &&
          !((keys[i] == key) | (keys[i + 1] == key) | (keys[i + 2] == key) | (keys[i + 3] == key))) {
        i += 4;
        continue;
      }
      // Reading from offset 8 stays inside both names: equal keys without a zero byte mean that
      // each has at least eight characters. For names of exactly eight, two empty tails are
      // compared.
      if (keys[i] == key && (!longName || sameText(ctx.fields[i].name + 8, field.c_str() + 8))) {
        found = i;
        break;
      }
      ++i;
    }
  } else {
    for (int i = 0; i < ctx.count; ++i) {
      if (ctx.fields[i].name != nullptr && std::strcmp(ctx.fields[i].name, field.c_str()) == 0) {
        found = i;
        break;
      }
    }
  }
  if (found < 0) return {};
  const Value* v = values[found];
  // A null pointer and a cleared present flag end the same way as an unknown name: an empty
  // pValue.
  if (v == nullptr || !v->present) return {};
  return pValue(v);
}

// Rejects the syntax while the tree is being built: the constructor always throws, so
// makeFieldClass passes the exception on to its caller.
FieldClassOperand::FieldClassOperand(const std::string& c) : DynamicOperand(":" + c), className(c) {
  throw std::runtime_error("syntax not supported ':" + c + "'");
}

pValue FieldClassOperand::Eval(const Fields&, Values) const { return ERROR; }

// Keeps the ready-made set in step as long as each item is constant. After 'a' and 'b' it holds
// two elements; adding an identifier drops it for good, and Eval then collects all three items per
// record.
void SetOperand::AddItem(pOperand item) {
  growOver(*item);
  items.push_back(std::move(item));
  if (!allConstant_) return;
  pValue constant;
  // Looks at items.back() because item has already been moved from.
  if (!constantValueOf(*items.back(), &constant)) {
    allConstant_ = false;
    constant_.reset();
    return;
  }
  if (!constant_) constant_ = std::make_shared<SetHolder>();
  constant_->add(std::move(constant));
}

pValue SetOperand::Eval(const Fields& ctx, Values values) const {
  // Hands out the ready-made set by plain pointer, without sharing ownership, so the result must
  // not outlive this node.
  if (constant_) return pValue(&constant_->value);
  // Otherwise a fresh holder per call keeps concurrent evaluations apart, and the returned pValue
  // owns it together with its elements array.
  auto holder = std::make_shared<SetHolder>();
  holder->elements.reserve(items.size());
  for (const auto& item : items) holder->add(item->Eval(ctx, values));
  return pValue(std::shared_ptr<const Value>(holder, &holder->value));
}

std::string SetOperand::Serialize() const {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += items[i]->Serialize();
  }
  return s + "]";
}

// These operators come without operands; setOperands has to fill them before they are evaluated.
pBinaryOperator makeOpEQ() { return std::make_shared<RelationalOperator::EQ>(); }
pBinaryOperator makeOpNE() { return std::make_shared<RelationalOperator::NE>(); }
pBinaryOperator makeOpLT() { return std::make_shared<RelationalOperator::LT>(); }
pBinaryOperator makeOpGT() { return std::make_shared<RelationalOperator::GT>(); }
pBinaryOperator makeOpLE() { return std::make_shared<RelationalOperator::LE>(); }
pBinaryOperator makeOpGE() { return std::make_shared<RelationalOperator::GE>(); }
pBinaryOperator makeOpSearchIn() { return std::make_shared<SearchOperator>(); }
pBinaryOperator makeOpMatch() { return std::make_shared<MatchOperator>(); }

pBinaryOperator setOperands(pBinaryOperator op, pOperand left, pOperand right) {
  op->setOperands(std::move(left), std::move(right));
  return op;
}

namespace {
// Flattens chains that grow on the left: a and b and c becomes one And with three terms. A chain
// on the right, or one of the other kind, stays a nested node. Callers have to move left in, since
// a copy they kept would raise the count to 2 and prevent the growth.
template <typename Op>
pNode extendOrMake(pNode left, pNode right) {
  // Only a chain nobody else holds may grow: a shared one is part of another
  // tree, which must not change under it.
  if (auto* chain = dynamic_cast<Op*>(left.get()); chain != nullptr && left.use_count() == 1) {
    chain->append(std::move(right));
    return left;
  }
  auto op = std::make_shared<Op>();
  op->setOperands(std::move(left), std::move(right));
  return op;
}
}  // namespace

pNode makeOpAnd(pNode left, pNode right) { return extendOrMake<LogicalOperator::And>(std::move(left), std::move(right)); }

pNode makeOpOr(pNode left, pNode right) { return extendOrMake<LogicalOperator::Or>(std::move(left), std::move(right)); }

pNode makeOpNot(pNode operand) {
  auto op = std::make_shared<LogicalOperator::Not>();
  op->setOperand(std::move(operand));
  return op;
}

pNode makeOpIsNull(pOperand operand) {
  auto op = std::make_shared<IsNullOperator>();
  op->setOperand(std::move(operand));
  return op;
}

pOperand makeIdentifier(const std::string& name) { return std::make_shared<IdentifierOperand>(name); }

pOperand makeFieldClass(const std::string& className) { return std::make_shared<FieldClassOperand>(className); }

pSetOperand makeSet(pOperand item) {
  auto set = std::make_shared<SetOperand>();
  set->AddItem(std::move(item));
  return set;
}

// Extends the given set in place and returns the same pointer, so anyone else holding that set
// sees the new item as well.
pSetOperand makeSet(pSetOperand set, pOperand item) {
  set->AddItem(std::move(item));
  return set;
}

}  // namespace BroLogFilter::AST
