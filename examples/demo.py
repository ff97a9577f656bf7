"""A short tour of Quillmarsh: index your own objects and query them fast."""

from Quillmarsh import Index, Indexable, PyQueryExpr as Q


class Address(Indexable):
    pass


class Order(Indexable):
    pass


def show(title, objects):
    print(f"{title:<48} -> {objects}")


def main():
    # Objects keep their attributes natively and carry a process-wide id.
    orders = [
        Order(ref=f"o{i}", total=total, status=status, ship_to=Address(city=city))
        for i, (total, status, city) in enumerate(
            [(120, "open", "Oslo"), (35.5, "paid", "Lima"), (99, "open", "Lima"), (250, "paid", "Oslo"), (99.0, "open", "Oslo")]
        )
    ]
    refs = lambda objs: [o.ref for o in objs]  # noqa: E731

    index = Index()
    index.add_object_many(orders)
    print(f"{len(index.collect())} orders indexed; an attribute reads back as the very object assigned: {orders[0].ship_to.city}\n")

    # Keyword lookups: every keyword must match; a list means "any of these".
    show("status='open'", refs(index.get_by_attribute(status="open")))
    show("status='open', total=99  (99 and 99.0 are one key)", refs(index.get_by_attribute(status="open", total=99)))
    show("status=['open', 'paid'], total=[35.5, 250]", refs(index.get_by_attribute(status=["open", "paid"], total=[35.5, 250])))

    # Query trees: comparisons, ranges, membership, and/or/not, dotted paths.
    big_open = index.reduced_query(Q.and_(Q.ge("total", 99), Q.eq("status", "open")))
    show("total >= 99 and status == 'open'", refs(big_open.collect()))
    show("total between 30 and 100", refs(index.reduced_query(Q.bt("total", 30, 100)).collect()))
    show("not status in ['paid']", refs(index.reduced_query(Q.not_(Q.in_("status", ["paid"]))).collect()))
    show("ship_to.city == 'Oslo'  (a dotted path)", refs(index.reduced_query(Q.eq("ship_to.city", "Oslo")).collect()))
    print("a query prints its tree:", Q.or_(Q.lt("total", 50), Q.ne("status", "open")), "\n")

    # Views narrow further without touching the index, and rebuild into an index.
    oslo = index.reduced_query(Q.eq("ship_to.city", "Oslo"))
    show("Oslo orders, narrowed to status='paid'", refs(oslo.reduced(status="paid").collect()))
    oslo_index = oslo.rebase()
    show("rebased Oslo index, total < 200", refs(oslo_index.reduced_query(Q.lt("total", 200)).collect()))

    # Assignment moves an object in every index that holds it, nested ones too.
    orders[0].status = "paid"
    orders[4].ship_to.city = "Bergen"
    show("after o0.status = 'paid': status='open'", refs(index.get_by_attribute(status="open")))
    show("rebased index sees it too: status='paid'", refs(oslo_index.get_by_attribute(status="paid")))
    show("after o4's address changes: ship_to.city == 'Bergen'", refs(index.reduced_query(Q.eq("ship_to.city", "Bergen")).collect()))

    # reduce narrows the index itself; collect still lists every object.
    index.reduce(status="paid")
    show("after reduce(status='paid'): total=99", refs(index.get_by_attribute(total=99)))
    show("collect() after reduce", refs(index.collect()))


if __name__ == "__main__":
    main()
