// The compiled filter: an immutable tree of shared nodes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "value.h"

namespace BroLogFilter::AST {

using Field = zeek::threading::Field;
using Values = const Value* const*;

// What every node sees of the record it is evaluated on.
struct Fields {
  pValue log;
  const Field* fields = nullptr;
  int count = 0;
  // One nameKey per field, when the descriptor made them: a field whose key
  // differs cannot carry the name looked for, so most names are passed over
  // without comparing their texts.
  const uint64_t* keys = nullptr;
};

// The first eight bytes of a name, zero-padded.
uint64_t nameKey(const char* name);

class Node {
 public:
  virtual ~Node() = default;
  virtual pValue Eval(const Fields& ctx, Values values) const = 0;
  virtual std::string Serialize() const = 0;
  // Whether Eval's result is truthy. The operators answer without making
  // the result, which is what matching asks of all but the leaves.
  virtual bool Test(const Fields& ctx, Values values) const { return static_cast<bool>(Eval(ctx, values)); }

  // Levels of nodes from this one down to its deepest leaf. Evaluation,
  // rendering and destruction recurse this deep.
  unsigned height() const { return height_; }

 protected:
  void growOver(const Node& child) { height_ = std::max(height_, child.height_ + 1); }
  unsigned height_ = 1;
};
using pNode = std::shared_ptr<Node>;

class Operator : public Node {
 public:
  explicit Operator(std::string name) : name(std::move(name)) {}
  std::string Serialize() const override;

  std::vector<pNode> operands;
  std::string name;
};

class BinaryOperator : public Operator {
 public:
  using Operator::Operator;
  void setOperands(pNode left, pNode right);

 protected:
  const Node& left() const { return *operands[0]; }
  const Node& right() const { return *operands[1]; }
};
using pBinaryOperator = std::shared_ptr<BinaryOperator>;

class UnaryOperator : public Operator {
 public:
  using Operator::Operator;
  void setOperand(pNode operand);

 protected:
  const Node& operand() const { return *operands[0]; }
};

namespace RelationalOperator {
#define LOGSIEVE_RELATIONAL(Class, text)                              \
  class Class : public BinaryOperator {                               \
   public:                                                            \
    Class() : BinaryOperator(text) {}                                 \
    pValue Eval(const Fields& ctx, Values values) const override;            \
    bool Test(const Fields& ctx, Values values) const override;              \
                                                                             \
   private:                                                                  \
    const pValue& result(const Fields& ctx, Values values) const;            \
  };
LOGSIEVE_RELATIONAL(EQ, "==")
LOGSIEVE_RELATIONAL(NE, "!=")
LOGSIEVE_RELATIONAL(LT, "<")
LOGSIEVE_RELATIONAL(LE, "<=")
LOGSIEVE_RELATIONAL(GT, ">")
LOGSIEVE_RELATIONAL(GE, ">=")
#undef LOGSIEVE_RELATIONAL
}  // namespace RelationalOperator

namespace LogicalOperator {
// A flat run of one logical operator ("a or b or c ...") as one node holding
// every term in order: machine-made filters list thousands of alternatives,
// and a chain of binary nodes would make evaluating, rendering and releasing
// the tree recurse once per term. Terms are still evaluated from the left
// and the chain renders as the left-nested binary tree it stands for.
class Chain : public BinaryOperator {
 public:
  using BinaryOperator::BinaryOperator;
  void append(pNode term);
  std::string Serialize() const override;
};
class And : public Chain {
 public:
  And() : Chain("AND") {}
  pValue Eval(const Fields& ctx, Values values) const override;
  bool Test(const Fields& ctx, Values values) const override;
};
class Or : public Chain {
 public:
  Or() : Chain("OR") {}
  pValue Eval(const Fields& ctx, Values values) const override;
  bool Test(const Fields& ctx, Values values) const override;
};
class Not : public UnaryOperator {
 public:
  Not() : UnaryOperator("NOT") {}
  pValue Eval(const Fields& ctx, Values values) const override;
  bool Test(const Fields& ctx, Values values) const override;
};
}  // namespace LogicalOperator

class SearchOperator : public BinaryOperator {
 public:
  SearchOperator() : BinaryOperator("IN") {}
  pValue Eval(const Fields& ctx, Values values) const override;
  bool Test(const Fields& ctx, Values values) const override;

 private:
  const pValue& result(const Fields& ctx, Values values) const;
};

class MatchOperator : public BinaryOperator {
 public:
  MatchOperator() : BinaryOperator("~") {}
  pValue Eval(const Fields& ctx, Values values) const override;
  bool Test(const Fields& ctx, Values values) const override;

 private:
  const pValue& result(const Fields& ctx, Values values) const;
};

class IsNullOperator : public UnaryOperator {
 public:
  IsNullOperator() : UnaryOperator("IS NULL") {}
  pValue Eval(const Fields& ctx, Values values) const override;
  bool Test(const Fields& ctx, Values values) const override;
};

class Operand : public Node {};
using pOperand = std::shared_ptr<Operand>;

class ConstantOperand : public Operand {
 public:
  explicit ConstantOperand(pValue v) : value(std::move(v)) {}
  pValue Eval(const Fields& ctx, Values values) const override;
  std::string Serialize() const override;

  pValue value;
};

class BoolOperand : public ConstantOperand {
 public:
  explicit BoolOperand(bool b) : ConstantOperand(createValue(b)) {}
  static pValue createValue(bool b);
};

class IntegerOperand : public ConstantOperand {
 public:
  explicit IntegerOperand(const std::string& text) : ConstantOperand(createValue(text)) {}
  static pValue createValue(const std::string& text);
};

class RealOperand : public ConstantOperand {
 public:
  explicit RealOperand(double d) : ConstantOperand(createValue(d)) {}
  RealOperand(const std::string& text, uint32_t multiplier) : ConstantOperand(createValue(text, multiplier)) {}
  static pValue createValue(double d);
  static pValue createValue(const std::string& text, uint32_t multiplier);
};

class StringOperand : public ConstantOperand {
 public:
  explicit StringOperand(const std::string& text) : ConstantOperand(createValue(text)) {}
  static pValue createValue(const std::string& text);
};

class RegexOperand : public ConstantOperand {
 public:
  RegexOperand(const std::string& pattern, bool caseSensitive)
      : ConstantOperand(createValue(pattern, caseSensitive)) {}
  static pValue createValue(const std::string& pattern, bool caseSensitive);
  // The instructions of the compiled pattern (0 when the engine rejected it).
  unsigned programSize() const;
};

class AddressOperand : public ConstantOperand {
 public:
  AddressOperand(const std::string& text, bool isIPv6) : ConstantOperand(createValue(text, isIPv6)) {}
  static pValue createValue(const std::string& text, bool isIPv6);
};

class SubnetOperand : public ConstantOperand {
 public:
  SubnetOperand(const std::string& prefix, const std::string& length, bool isIPv6)
      : ConstantOperand(createValue(prefix, length, isIPv6)) {}
  static pValue createValue(const std::string& prefix, const std::string& length, bool isIPv6);
};

class DynamicOperand : public Operand {
 public:
  explicit DynamicOperand(std::string name) : name(std::move(name)) {}
  std::string Serialize() const override { return name; }

  std::string name;
};

class IdentifierOperand : public DynamicOperand {
 public:
  explicit IdentifierOperand(std::string field);
  pValue Eval(const Fields& ctx, Values values) const override;

  std::string field;

 private:
  bool isLog_;
  uint64_t key_;
};

class FieldClassOperand : public DynamicOperand {
 public:
  explicit FieldClassOperand(const std::string& className);
  pValue Eval(const Fields& ctx, Values values) const override;

  std::string className;
};

struct SetHolder;

class SetOperand : public Operand {
 public:
  void AddItem(pOperand item);
  pValue Eval(const Fields& ctx, Values values) const override;
  std::string Serialize() const override;

  std::vector<pOperand> items;

 private:
  // A list of literals only has the same value on every record, so it is
  // built once, when the grammar adds its items, instead of per evaluation.
  std::shared_ptr<SetHolder> constant_;
  bool allConstant_ = true;

  friend bool constantValueOf(const Operand& op, pValue* out);
};
using pSetOperand = std::shared_ptr<SetOperand>;

pBinaryOperator makeOpEQ();
pBinaryOperator makeOpNE();
pBinaryOperator makeOpLT();
pBinaryOperator makeOpGT();
pBinaryOperator makeOpLE();
pBinaryOperator makeOpGE();
pBinaryOperator makeOpSearchIn();
pBinaryOperator makeOpMatch();
pBinaryOperator setOperands(pBinaryOperator op, pOperand left, pOperand right);
// A left operand that is a chain of the same operator held nowhere else (as
// the grammar hands it over) is extended by the right one instead of nested.
pNode makeOpAnd(pNode left, pNode right);
pNode makeOpOr(pNode left, pNode right);
pNode makeOpNot(pNode operand);
pNode makeOpIsNull(pOperand operand);
pOperand makeIdentifier(const std::string& name);
pOperand makeFieldClass(const std::string& className);
pSetOperand makeSet(pOperand item);
pSetOperand makeSet(pSetOperand set, pOperand item);
pOperand makeInterval(const std::string& text);
pOperand makeDateTime(const std::string& text);

}  // namespace BroLogFilter::AST
