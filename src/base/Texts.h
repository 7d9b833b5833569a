// The program's Japanese texts, in two encodings built from one source:
// texts::NAME holds the Shift_JIS (code page 932) bytes the program writes
// into its files and, by default, onto the console; texts::utf8::NAME the
// same text in UTF-8, for a console that reads UTF-8 (--console-encoding
// utf-8). Texts.cpp is UTF-8 source: the build converts its literals to
// Shift_JIS escapes (tools/sjis_escape.cpp) for the first, and compiles it
// as it stands, with FFNN_TEXTS_UTF8 defined, for the second. Nothing
// converts them at run time.
#pragma once

// Every text, X(name) with its UTF-8 beside it.
#define FFNN_TEXTS(X)                                                                                     \
    /* Matrix operator shape mismatches (console). */                                                     \
    X(productMismatch)        /* 行列のサイズが積に対応していません */                                     \
    X(differenceMismatch)     /* 行列のサイズが差に対応していません */                                     \
    X(sumMismatch)            /* 行列のサイズが和に対応していません */                                     \
    /* Parameter header labels that are not a setting's name (SettingsTable.h), lines 2 and 4 to 12. */  \
    X(headerTitle)            /* ## 関数の学習（順学習） */                                                \
    X(headerUnits)            /* ##ユニット数： */                                                         \
    X(headerLearning)         /* ##学習法： */                                                             \
    X(headerBatch)            /* ##バッチ数： */                                                           \
    X(headerWeightFactor)     /* ##weightFactor： */                                                       \
    X(headerBiasFactor)       /* ##biasFactor： */                                                         \
    /* The end of every other label, "##" + name + "：". */                                                 \
    X(headerLabelEnd)         /* ： */                                                                     \
    /* Axis labels of the epoch loss log. */                                                              \
    X(epochAxisX)             /* #x:エポック */                                                            \
    X(epochAxisY)             /* #y:損失値 */                                                              \
    /* Console summary. */                                                                                \
    X(computationTime)        /* 計算時間： */

namespace texts {

#define FFNN_DECLARE_TEXT(name) extern const char name[];
FFNN_TEXTS(FFNN_DECLARE_TEXT)
namespace utf8 {
FFNN_TEXTS(FFNN_DECLARE_TEXT)
}  // namespace utf8
#undef FFNN_DECLARE_TEXT

// True when the console takes the texts in UTF-8; set once before a run
// (--console-encoding), false (Shift_JIS) as built.
extern bool consoleUtf8;

}  // namespace texts

// The text name as the console shows it, in the encoding chosen for it.
#define FFNN_CONSOLE_TEXT(name) (::texts::consoleUtf8 ? ::texts::utf8::name : ::texts::name)
