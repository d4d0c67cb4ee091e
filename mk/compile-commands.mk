# make compile_commands.json: the image's sources with the real cross flags,
# for editors and clang tools, every architecture's (a shared source appears
# once per architecture; tools take the first, the first key's). Phony, so it
# always shows the flags in force.
.PHONY: compile_commands.json

comma := ,
# One JSON string per word, as the shell hands it to the compiler: the single
# quotes around a -D value go, its double quotes are escaped.
compile_commands_strings = $(patsubst %,"%"$(comma),$(subst ",\",$(subst ',,$(1))))
compile_commands_flags = $(if $(filter %.S,$(1)),$($(2)_ASFLAGS),$($(2)_CXXFLAGS)) $(CLASSIC_FLAGS)

# $(1) = source, $(2) = architecture, compiled exactly as the Makefile's pattern rules do.
define compile_commands_entry
  {
    "directory": "$(CURDIR)",
    "file": "$(1)",
    "output": "$(BUILD)/obj/$(2)/$(1).o",
    "arguments": [$(call compile_commands_strings,$(CLANGXX) $(call compile_commands_flags,$(1),$(2)) -c $(1) -o) "$(BUILD)/obj/$(2)/$(1).o"]
  }
endef

# With the NX edition's own sources, which build/obj/ holds as it holds the shared ones.
compile_commands_of = $($(1)_SOURCES) $(NX_ONLY_SOURCES)
compile_commands_sources = $(foreach arch,$(ARCHES),$(call compile_commands_of,$(arch)))
compile_commands.json:
	$(file >$@,[$(subst } {,}$(comma) {,$(strip $(foreach arch,$(ARCHES),$(foreach source,$(call compile_commands_of,$(arch)),$(call compile_commands_entry,$(source),$(arch))))))])
	@echo "wrote $@: $(words $(compile_commands_sources)) entries for $(words $(ARCHES)) architectures"
