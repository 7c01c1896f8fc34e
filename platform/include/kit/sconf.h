/* Section-and-key configuration reader of the multimedia kit.
 *
 * A file is read line by line (at most 199 characters a read; the rest of a longer line is a
 * line of its own). On each line the first of end of line, '#', '=' or '[' decides: nothing,
 * a "key = value" pair, or a "[name]" section header. Keys, values and names are trimmed:
 * leading spaces and tabs are skipped; a text starting with '"' runs to the next '"' (empty
 * without one); any other text ends at the first space, '#' or line end. Pairs outside a named
 * section, and pairs with an empty key or value, are ignored; sections without a name or
 * without a pair are dropped. */
#ifndef KIT_SCONF_H
#define KIT_SCONF_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SConfField {
    char *key;
    char *value;               /* writable until the list is released */
    struct SConfField *next;   /* file order */
} SConfField;

typedef struct SConfSection {
    char *name;
    SConfField *fields;
    struct SConfSection *next; /* file order */
} SConfSection;

/* Sections of the file at PATH in file order; NULL when it cannot be opened or holds no usable
 * section. */
SConfSection *sconf_get_css_from_file(const char *path);
/* The section's name: the reader's own text with COPY 0, a malloc'd copy otherwise. */
char *sconf_cs_get_name(SConfSection *cs, int copy);
/* Value of the first pair whose key equals KEY exactly, or NULL; COPY as for the name. */
char *sconf_cs_get_field(SConfSection *cs, const char *key, int copy);
/* Releases the whole list; NULL is allowed. */
void sconf_free_cs(SConfSection *list);

#ifdef __cplusplus
}
#endif

#endif
