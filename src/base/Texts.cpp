// UTF-8 source, compiled twice (Texts.h): the copy tools/sjis_escape makes,
// whose literals hold Shift_JIS bytes, as texts::; this file as it stands,
// with FFNN_TEXTS_UTF8 defined, as texts::utf8::.
#include "base/Texts.h"

#ifdef FFNN_TEXTS_UTF8
namespace texts::utf8 {
#else
namespace texts {
bool consoleUtf8 = false;
#endif

const char productMismatch[] = "行列のサイズが積に対応していません";
const char differenceMismatch[] = "行列のサイズが差に対応していません";
const char sumMismatch[] = "行列のサイズが和に対応していません";

const char headerTitle[] = "## 関数の学習（順学習）";
const char headerUnits[] = "##ユニット数：";
const char headerLearning[] = "##学習法：";
const char headerBatch[] = "##バッチ数：";
const char headerWeightFactor[] = "##weightFactor：";
const char headerBiasFactor[] = "##biasFactor：";
const char headerLabelEnd[] = "：";

const char epochAxisX[] = "#x:エポック";
const char epochAxisY[] = "#y:損失値";

const char computationTime[] = "計算時間：";

}  // namespace texts (texts::utf8)
