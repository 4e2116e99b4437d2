// Embedding contracts: the compact contract text and its number forms, the
// identity digest over every way a contract arrives, contract parsing from
// documents and registries, and the cosine score.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embedding_support.hpp"
#include "general/embedding/parse.hpp"

namespace quorvex::general::embedding {
namespace {

using namespace quorvex::embedding_support;

// Success turns into the text "ok", so a case expecting an error shows a readable mismatch.
std::string message_of(const Result<Model>& r) { return r ? std::string("ok") : r.error().to_string(); }

// A failed parse is recorded but the test goes on with a default Model instead of stopping.
Model parsed(const std::string& text) {
  auto m = parse_model(text);
  EXPECT_TRUE(m) << message_of(m);
  return m ? *m : Model{};
}

// Joint image–text contract: image fields plus a text member holding its own artifact, a tokenizer
// artifact, a sequence length of 64 and pad id 0.
const std::string kJoint =
    R"({"schema":"quorvex-embedding-model.v1","family":"siglip2-base","artifact":)" + artifact_json("image", "onnx") +
    R"(,"input":"pixel_values","output":"image_embeds","size":[224,224],"mean":[0.5,0.5,0.5],"std":[0.5,0.5,0.5],)"
    R"("dimensions":768,"text":{"artifact":)" + artifact_json("text", "onnx") + R"(,"tokenizer":)" +
    artifact_json("tokenizer", "tokenizer") + R"(,"input":"input_ids","output":"embedding","length":64,"pad_id":0}})";

TEST(EmbeddingContract, CompactTextKeepsDeclarationOrderAndWritesCalibrationNull) {
  const Model m = parsed(kJoint);
  // The written text adds "calibration":null after dimensions even though the input has no
  // calibration.
  EXPECT_EQ(contract_text(m),
            R"({"schema":"quorvex-embedding-model.v1","family":"siglip2-base","artifact":)" +
                artifact_json("image", "onnx") +
                R"(,"input":"pixel_values","output":"image_embeds","size":[224,224],"mean":[0.5,0.5,0.5],)"
                R"("std":[0.5,0.5,0.5],"dimensions":768,"calibration":null,"text":{"artifact":)" +
                artifact_json("text", "onnx") + R"(,"tokenizer":)" + artifact_json("tokenizer", "tokenizer") +
                R"(,"input":"input_ids","output":"embedding","length":64,"pad_id":0}})");
  // An image-only contract has no text member at all.
  EXPECT_EQ(contract_text(parsed(contract_json())).find("\"text\""), std::string::npos);
}

// Each case changes only the first mean element and looks for the whole mean array as a substring.
TEST(EmbeddingContract, CompactTextNumberForms) {
  struct Case {
    float f;
    const char* text;
  };
  // 32-bit values keep their own shortest digits; whole values keep ".0";
  // exponents are signed and used below 1e-5 and from 1e16 up.
  const Case floats[] = {{0.1f, "0.1"}, {2.0f, "2.0"}, {0.0f, "0.0"}, {-0.0f, "-0.0"}, {1e-7f, "1e-7"},
                         {0.00001f, "0.00001"}, {1e16f, "1e+16"}, {123456.5f, "123456.5"}};
  for (const Case& c : floats) {
    Model m = parsed(contract_json());
    m.mean = {c.f, 0.5f, 0.5f};
    EXPECT_NE(contract_text(m).find(std::string("\"mean\":[") + c.text + ",0.5,0.5]"), std::string::npos) << c.text;
  }
  Model m = parsed(contract_json());
  // Band minimums are doubles and still keep ".0" when whole, for example -1.0 and 1.0.
  m.calibration = Calibration{kHex, "scope", {{-1.0, "low"}, {0.2, "mid"}, {1.0, "high"}}};
  EXPECT_NE(contract_text(m).find(R"("calibration":{"corpus_sha256":")" + kHex +
                                  R"(","scope":"scope","bands":[{"minimum":-1.0,"label":"low"},)"
                                  R"({"minimum":0.2,"label":"mid"},{"minimum":1.0,"label":"high"}]})"),
            std::string::npos);
}

TEST(EmbeddingContract, OneIdentityWhereverTheContractComesFrom) {
  const std::string bare = contract_json(384);
  const std::string want = identity(parsed(bare));
  // Identity is the digest of the compact contract text.
  EXPECT_EQ(want, localized::digest(contract_text(parsed(bare))));

  // Keys reordered, including inside the artifact.
  const std::string reordered =
      R"({"dimensions":384,"std":[0.229,0.224,0.225],"mean":[0.485,0.456,0.406],"size":[224,224],)"
      R"("output":"embedding","input":"pixel_values","calibration":null,"artifact":{"license":"Apache-2.0",)"
      R"("sha256":")" + kHex + R"(","bytes":10,"url":"https://example.org/image","format":"onnx","version":"v1",)"
      R"("role":"image"},"family":"dinov2-small","schema":"quorvex-embedding-model.v1"})";
  // Array form: the fields in declaration order, `text` left off.
  const std::string array =
      R"(["quorvex-embedding-model.v1","dinov2-small",["image","v1","onnx","https://example.org/image",10,")" + kHex +
      R"(","Apache-2.0"],"pixel_values","embedding",[224,224],[0.485,0.456,0.406],[0.229,0.224,0.225],384,null])";
  const std::string registry = registry_json({bare});
  const std::string registry_of_reordered = registry_json({reordered});
  // The value form (floats widened to 64 bits) read again.
  const std::string value_form = json::write_compact(json::to_value(parsed(bare)));
  // Five forms that differ in key order, array shape, registry wrapping and float width must all
  // give one identity.
  for (const std::string& doc : {reordered, array, registry, registry_of_reordered, value_form})
    EXPECT_EQ(identity(parsed(doc)), want) << doc;
  // 0.485f widens to 0.48500001430511475 in the value form; the identity still matches, so reading
  // that number back gives the same 32-bit value.
  EXPECT_NE(value_form.find("0.48500001430511475"), std::string::npos);
}

TEST(EmbeddingContract, ParseRefusals) {
  const std::string other = R"({"schema":"quorvex-paddle-ocr.v9","x":1})";
  std::string bad_rule = contract_json();
  // Replaces the 14 characters of "dimensions":4 with 4097, the same size the cosine test refuses.
  bad_rule.replace(bad_rule.find("\"dimensions\":4"), 14, "\"dimensions\":4097");
  std::string renamed = contract_json();
  // 26 is the length of the schema name, so only its final version changes.
  renamed.replace(renamed.find("quorvex-embedding-model.v1"), 26, "quorvex-embedding-model.v2");
  struct Case {
    std::string name, bytes, want;
  };
  // A refusal inside a registry is reported with the registry prefix and then the contract's own
  // message. An unknown schema that also has an unknown field fails when fields are read, before
  // any schema check.
  const Case cases[] = {
      {"not json", "{", "invalid configuration: vision JSON: EOF while parsing an object at line 1 column 1"},
      {"no embedding contract", registry_json({}),
       "invalid configuration: invalid vision input: registry needs exactly one matching contract"},
      {"two embedding contracts", registry_json({contract_json(), contract_json()}),
       "invalid configuration: invalid vision input: registry needs exactly one matching contract"},
      {"rule inside a registry", registry_json({bad_rule}),
       "invalid configuration: invalid vision input: invalid configuration: invalid embedding export interface"},
      {"rule of a bare contract", bad_rule, "invalid configuration: invalid embedding export interface"},
      {"other schema is a contract", renamed, "invalid configuration: invalid embedding export interface"},
      {"unreadable contract", other, "report JSON error: unknown field `x`, expected one of `schema`, `family`, "
                                     "`artifact`, `input`, `output`, `size`, `mean`, `std`, `dimensions`, "
                                     "`calibration`, `text`"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(parse_model(c.bytes)), c.want) << c.name;
}

TEST(EmbeddingCosine, ScoresAndRefusals) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> a, b;
    double want;  // NaN: refused with `error`
    const char* error;
  };
  // Refusals cover non-finite components, a zero vector, a vector too small to score, unequal
  // lengths, empty input and length 4097.
  const Case cases[] = {
      {{0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}, 1.0, nullptr},
      {{1, 2, 3}, {-1, -2, -3}, -1.0, nullptr},
      {{1, 0}, {0, 1}, 0.0, nullptr},
      {{3, 4}, {6, 8}, 1.0, nullptr},
      {{1e-6f}, {1e-6f}, NAN, "invalid configuration: invalid embedding"},
      {{inf, 1}, {1, 1}, NAN, "invalid configuration: invalid embedding"},
      {{1, 1}, {nan, 1}, NAN, "invalid configuration: invalid embedding"},
      {{0, 0}, {1, 1}, NAN, "invalid configuration: invalid embedding"},
      {{1, 2, 3}, {1, 2, 3, 4}, NAN, "invalid configuration: embedding dimension mismatch"},
      {{}, {}, NAN, "invalid configuration: embedding dimension mismatch"},
      {std::vector<float>(4097, 1.0f), std::vector<float>(4097, 1.0f), NAN,
       "invalid configuration: embedding dimension mismatch"},
  };
  for (const Case& c : cases) {
    auto r = cosine(c.a, c.b);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      // Compared for exact equality. For example, {3,4} and {6,8} give ab=50 and
      // aa·bb=25·100=2500, whose root is 50, so the score is exactly 1.0.
      EXPECT_EQ(*r, c.want);
    }
  }
  // The sums run in index order in double precision: the score is that exact value.
  const std::vector<float> a = {0.3f, -1.7f, 2.2f}, b = {1.1f, 0.4f, -0.9f};
  // The same three sums are rebuilt in the same order, so any change in summation order or
  // precision inside cosine would break the equality.
  double aa = 0, bb = 0, ab = 0;
  for (int i = 0; i < 3; ++i) {
    aa += double(a[i]) * double(a[i]);
    bb += double(b[i]) * double(b[i]);
    ab += double(a[i]) * double(b[i]);
  }
  EXPECT_EQ(*cosine(a, b), ab / std::sqrt(aa * bb));
}

}  // namespace
}  // namespace quorvex::general::embedding
