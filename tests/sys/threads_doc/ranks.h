#define SYS_LOCK_RANKS(X)      \
    X(SYS_LOCK_OUTER, "outer") \
    X(SYS_LOCK_MIDDLE, "middle") \
    X(SYS_LOCK_INNER, "inner")
