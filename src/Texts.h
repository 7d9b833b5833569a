// The program's Japanese texts as the Shift_JIS (code page 932) bytes it
// writes. Texts.cpp is UTF-8 source; the build converts its literals to
// Shift_JIS escapes (tools/sjis_escape.cpp) before compiling it. Nothing
// converts them at run time.
#pragma once

namespace texts {

// Matrix operator shape mismatches.
extern const char productMismatch[];     // 行列のサイズが積に対応していません
extern const char differenceMismatch[];  // 行列のサイズが差に対応していません
extern const char sumMismatch[];         // 行列のサイズが和に対応していません

// Parameter header labels, lines 2 and 4 to 12.
extern const char headerTitle[];         // ## 関数の学習（順学習）
extern const char headerUnits[];         // ##ユニット数：
extern const char headerLearning[];      // ##学習法：
extern const char headerBatch[];         // ##バッチ数：
extern const char headerEta[];           // ##eta：
extern const char headerMu[];            // ##mu：
extern const char headerRho[];           // ##rho：
extern const char headerLambda[];        // ##lambda：
extern const char headerWeightFactor[];  // ##weightFactor：
extern const char headerBiasFactor[];    // ##biasFactor：
extern const char headerSeed[];          // ##seed： (after the twelve, only in seeded runs)
// Lines after the twelve for settings that differ from the build's.
extern const char headerDeltaIterations[];  // ##delta_iterations：
extern const char headerMeanN[];            // ##mean_n：
extern const char headerXMin[];             // ##x_min：
extern const char headerXMax[];             // ##x_max：
extern const char headerTarget[];           // ##target： (when not parabola)
extern const char headerBeta1[];            // ##beta1：
extern const char headerBeta2[];            // ##beta2：
extern const char headerEpsilon[];          // ##epsilon：
extern const char headerStages[];           // ##stages：
extern const char headerNetworks[];         // ##networks：
extern const char headerCopyHalf[];         // ##copy_half：

// Axis labels of the epoch loss log.
extern const char epochAxisX[];          // #x:エポック
extern const char epochAxisY[];          // #y:損失値

// Console summary.
extern const char computationTime[];     // 計算時間：

}  // namespace texts
