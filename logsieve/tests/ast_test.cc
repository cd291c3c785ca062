// The tree's own operations: operand replacement and short-circuits.
#include <gtest/gtest.h>

#include "ast.h"

namespace {

using namespace BroLogFilter::AST;

// An operand that counts how often it is evaluated.
class Counting : public Operand {
 public:
  explicit Counting(bool truthy) : truthy_(truthy) {}
  // Evaluation is const, so the counter has to be mutable to change here.
  pValue Eval(const Fields&, Values) const override {
    ++evaluations;
    return pValue(truthy_);
  }
  std::string Serialize() const override { return "counting"; }
  mutable int evaluations = 0;

 private:
  bool truthy_;
};

// The second call must overwrite the first pair, not append to it: two operands remain, and they
// are b and 2. Nesting makeSet likewise yields one flat set of two elements.
TEST(Tree, SetOperandsReplacesTheOperands) {
  auto eq = makeOpEQ();
  setOperands(eq, makeIdentifier("a"), std::make_shared<IntegerOperand>("1"));
  setOperands(eq, makeIdentifier("b"), std::make_shared<IntegerOperand>("2"));
  EXPECT_EQ(eq->operands.size(), 2u);
  EXPECT_EQ(eq->Serialize(), "{==, #b, '{type: TYPE_INT, val: 2}'}");
  auto set = makeSet(makeSet(std::make_shared<StringOperand>("a")), std::make_shared<IntegerOperand>("2"));
  EXPECT_EQ(set->Serialize(), "['{type: TYPE_STRING, val: a}', '{type: TYPE_INT, val: 2}']");
  EXPECT_EQ(makeIdentifier("$log")->Serialize(), "#$log");
}

TEST(Tree, LogicalOperatorsShortCircuit) {
  struct {
    bool left;
    bool isAnd;
    bool result;
    // Counts a single evaluation of the operator; the loop evaluates each one twice, through Eval
    // and through Test, hence the doubling in its check.
    int rightEvaluations;
  } cases[] = {
      {false, true, false, 0},
      {true, true, true, 1},
      {true, false, true, 0},
      {false, false, true, 1},
  };
  Fields ctx;
  for (const auto& c : cases) {
    // A new counter for each case keeps the counts apart. Being true, it lets the left side alone
    // decide an "and", while an "or" with a false left still ends up true.
    auto right = std::make_shared<Counting>(true);
    pNode left = std::make_shared<BoolOperand>(c.left);
    pNode op = c.isAnd ? makeOpAnd(left, right) : makeOpOr(left, right);
    EXPECT_EQ(static_cast<bool>(op->Eval(ctx, nullptr)), c.result);
    EXPECT_EQ(op->Test(ctx, nullptr), c.result);
    EXPECT_EQ(right->evaluations, 2 * c.rightEvaluations) << (c.isAnd ? "and" : "or") << " " << c.left;
  }
}

// A chain grows in place only while nothing else holds it, and its terms
// are still tried from the left until one decides.
TEST(Tree, ChainsGrowOnlyWhenUnshared) {
  Fields ctx;
  auto a = std::make_shared<Counting>(false);
  auto b = std::make_shared<Counting>(true);
  auto c = std::make_shared<Counting>(true);
  pNode ab = makeOpOr(a, b);
  // The variable ab still holds the first chain, so this call has to wrap it in a new node and
  // leave it as it was.
  pNode abc = makeOpOr(ab, c);
  EXPECT_NE(abc, ab) << "a chain another tree holds must not change";
  EXPECT_EQ(ab->Serialize(), "{OR, counting, counting}");
  EXPECT_EQ(abc->Serialize(), "{OR, {OR, counting, counting}, counting}");

  // Here the inner chain is a temporary with no other holder, so c joins it as a third operand.
  pNode chain = makeOpOr(makeOpOr(a, b), c);
  EXPECT_EQ(dynamic_cast<Operator&>(*chain).operands.size(), 3u);
  // The flat chain must still print as nested pairs, so its text does not reveal how it was built.
  EXPECT_EQ(chain->Serialize(), abc->Serialize());
  EXPECT_TRUE(chain->Test(ctx, nullptr));
  // Only the Test call above evaluates anything, since building and serializing do not: a is
  // false, b is true and settles the "or", and c is left alone.
  EXPECT_EQ(a->evaluations, 1);
  EXPECT_EQ(b->evaluations, 1);
  EXPECT_EQ(c->evaluations, 0);
  // With b true and a false, the "and" is settled at its second term, so c still stands at 0.
  pNode all = makeOpAnd(makeOpAnd(b, a), c);
  EXPECT_FALSE(all->Test(ctx, nullptr));
  EXPECT_EQ(c->evaluations, 0);
}

TEST(Tree, ComparisonsEvaluateBothSides) {
  auto left = std::make_shared<Counting>(true);
  auto right = std::make_shared<Counting>(false);
  auto eq = setOperands(makeOpEQ(), left, right);
  Fields ctx;
  // Compares addresses: the result must point to the one shared FALSE value, not merely to
  // something that reads as false.
  EXPECT_EQ(&*eq->Eval(ctx, nullptr), &*FALSE);
  EXPECT_EQ(left->evaluations, 1);
  EXPECT_EQ(right->evaluations, 1);
}

// An absent field makes both == and != FALSE, so neither is the negation of the other. A number
// against a string gives ERROR, and since ERROR reads as false, negating it gives TRUE.
TEST(Tree, ResultsOfTheOperators) {
  Fields ctx;
  auto missing = makeIdentifier("x");
  auto one = std::make_shared<IntegerOperand>("1");
  auto text = std::make_shared<StringOperand>("a");
  struct {
    pNode node;
    const pValue* expected;
  } cases[] = {
      {setOperands(makeOpEQ(), missing, one), &FALSE},
      {setOperands(makeOpNE(), missing, one), &FALSE},
      {setOperands(makeOpSearchIn(), missing, one), &ERROR},
      {setOperands(makeOpMatch(), missing, one), &ERROR},
      {setOperands(makeOpLT(), one, text), &ERROR},
      {setOperands(makeOpSearchIn(), one, text), &ERROR},
      {setOperands(makeOpMatch(), text, text), &ERROR},
      {makeOpNot(setOperands(makeOpLT(), one, text)), &TRUE},
      {makeOpIsNull(missing), &TRUE},
      {makeOpIsNull(one), &FALSE},
  };
  for (const auto& c : cases) {
    pValue r = c.node->Eval(ctx, nullptr);
    // The pointers are compared because the == of pValue answers ERROR when a side is ERROR, which
    // could not confirm an expected ERROR.
    EXPECT_EQ(r.value, c.expected->value) << c.node->Serialize();
  }
}

}  // namespace
