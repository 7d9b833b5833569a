// UTF-8 source. The build runs it through tools/sjis_escape, which turns
// every literal into its Shift_JIS bytes; the program compiles that copy.
#include "Texts.h"

namespace texts {

const char productMismatch[] = "行列のサイズが積に対応していません";
const char differenceMismatch[] = "行列のサイズが差に対応していません";
const char sumMismatch[] = "行列のサイズが和に対応していません";

const char headerTitle[] = "## 関数の学習（順学習）";
const char headerUnits[] = "##ユニット数：";
const char headerLearning[] = "##学習法：";
const char headerBatch[] = "##バッチ数：";
const char headerEta[] = "##eta：";
const char headerMu[] = "##mu：";
const char headerRho[] = "##rho：";
const char headerLambda[] = "##lambda：";
const char headerWeightFactor[] = "##weightFactor：";
const char headerBiasFactor[] = "##biasFactor：";
const char headerSeed[] = "##seed：";
const char headerDeltaIterations[] = "##delta_iterations：";
const char headerMeanN[] = "##mean_n：";
const char headerXMin[] = "##x_min：";
const char headerXMax[] = "##x_max：";
const char headerTarget[] = "##target：";
const char headerBeta1[] = "##beta1：";
const char headerBeta2[] = "##beta2：";
const char headerEpsilon[] = "##epsilon：";
const char headerStages[] = "##stages：";
const char headerNetworks[] = "##networks：";
const char headerCopyHalf[] = "##copy_half：";

const char epochAxisX[] = "#x:エポック";
const char epochAxisY[] = "#y:損失値";

const char computationTime[] = "計算時間：";

}  // namespace texts
